// Parses every line of the file given as display math with KaTeX and
// reports the lines it refuses. Exit status 0 when all parse, 1 otherwise.
// Usage: node check.js <formulas.txt>
"use strict";
const fs = require("fs");
const path = require("path");
const katex = require(path.join(__dirname, "node_modules", "katex"));

const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
let failed = 0;
for (const tex of lines) {
  try {
    katex.renderToString(tex, { displayMode: true, throwOnError: true, strict: "ignore" });
  } catch (e) {
    failed += 1;
    console.log(`${JSON.stringify(tex)}: ${e.message}`);
  }
}
console.log(`${lines.length - failed} of ${lines.length} formulas parse`);
process.exit(failed === 0 ? 0 : 1);
