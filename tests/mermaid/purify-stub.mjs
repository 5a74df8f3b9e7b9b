// Mermaid sanitises labels with DOMPurify, which needs a browser document.
// Parsing does not depend on sanitising, so under node the sanitiser is an
// identity: the grammar and the diagram's own checks still run as shipped.
const purify = {
  isSupported: true,
  addHook() {},
  removeHook() {},
  removeHooks() {},
  removeAllHooks() {},
  setConfig() {},
  clearConfig() {},
  sanitize: (text) => String(text),
};
export default purify;
