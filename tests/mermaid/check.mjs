// Reads a JSON array of diagram texts on standard input and prints a JSON
// array with, for each, {"ok": true} or {"ok": false, "error": first line of
// Mermaid's message}. Exits 3 when the parser cannot run here at all.
import { register } from 'node:module';
import { readFileSync } from 'node:fs';

register('./loader.mjs', import.meta.url);
const { default: mermaid } = await import('mermaid');

const texts = JSON.parse(readFileSync(0, 'utf8'));
const out = [];
for (const text of texts) {
  try {
    await mermaid.parse(text);
    out.push({ ok: true });
  } catch (e) {
    const message = String(e?.message ?? e);
    if (message.includes('DOMPurify')) {
      console.error(`mermaid could not run under node: ${message}`);
      process.exit(3);
    }
    out.push({ ok: false, error: message.split('\n')[0] });
  }
}
process.stdout.write(JSON.stringify(out));
