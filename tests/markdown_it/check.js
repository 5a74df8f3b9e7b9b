// Parses the Markdown file given with markdown-it (CommonMark with tables)
// and prints its block token stream, one token a line as JSON:
// {"type", "tag", "content"}. Usage: node check.js <note.md>
"use strict";
const fs = require("fs");
const path = require("path");
const MarkdownIt = require(path.join(__dirname, "node_modules", "markdown-it"));

const md = new MarkdownIt("default");
const tokens = md.parse(fs.readFileSync(process.argv[2], "utf8"), {});
for (const t of tokens) {
  console.log(JSON.stringify({ type: t.type, tag: t.tag, content: t.content }));
}
