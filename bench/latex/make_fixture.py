"""Writes a thesis-like LaTeX upload of about 1 MB into the folder given: the
import's own thesis fixture, its chapters repeated as chapters/chNNN.tex and
included from main.tex. Usage: make_fixture.py <fixture folder> <out folder>"""
import pathlib
import sys

src, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
(out / "chapters").mkdir(parents=True, exist_ok=True)
intro = (src / "chapters" / "intro.tex").read_text()
results = (src / "chapters" / "results.tex").read_text()
main = (src / "main.tex").read_text()

includes, size, n = [], 0, 0
while size < 1_000_000:
    n += 1
    text = f"% chapter {n}\n" + intro.replace("Introduction", f"Part {n}: introduction") + "\n" + results
    text = text.replace("\\label{", f"\\label{{c{n}-")
    name = f"chapters/ch{n:03d}"
    (out / f"{name}.tex").write_text(text)
    includes.append(f"\\include{{{name}}}")
    size += len(text.encode())
main = main.replace("\\include{chapters/intro}\n\\include{chapters/results}", "\n".join(includes))
(out / "main.tex").write_text(main)
print(f"{n} chapters, {size + len(main.encode())} bytes")
