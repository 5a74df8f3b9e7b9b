// Resolves mermaid's "dompurify" import to purify-stub.mjs.
export async function resolve(specifier, context, next) {
  if (specifier === 'dompurify') {
    return { url: new URL('./purify-stub.mjs', import.meta.url).href, shortCircuit: true };
  }
  return next(specifier, context);
}
