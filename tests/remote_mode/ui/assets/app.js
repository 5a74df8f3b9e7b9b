// Loaded as a module from the app scheme: what the page sees of its origin
// and its connection, a call to the server with the device token across
// origins, the status command through the bridge; then the findings go to
// the test through the opener.
const ipc = window.__VELTRANI_IPC__;
const out = { origin: location.origin, href: location.href, connection: window.__VELTRANI__ || null };
const call = async (command, args) => {
  try {
    return { ok: await ipc.invoke(command, args) };
  } catch (e) {
    return { err: String(e) };
  }
};
const conn = out.connection || { baseUrl: 'http://127.0.0.1:1', token: '' };
try {
  const r = await fetch(conn.baseUrl + '/api/security', { headers: { Authorization: 'Bearer ' + conn.token } });
  out.security = { status: r.status, body: await r.text() };
} catch (e) {
  out.security = { error: String(e) };
}
try {
  const r = await fetch(conn.baseUrl + '/api/security', { headers: { Authorization: 'Bearer vlt_' + '0'.repeat(64) } });
  out.wrongToken = { status: r.status };
} catch (e) {
  out.wrongToken = { error: String(e) };
}
out.status = await call('remote_status', {});
out.verify = await call('verify_report', { payload: {} });
await call('plugin:opener|open_url', { url: 'https://report.invalid/#' + encodeURIComponent(JSON.stringify(out)) });
// On the server (remote mode) only: try to open a window and to leave for
// the server's own page, then switch back to this computer, which restarts the program.
if (location.protocol === 'veltrani:') {
  window.open('https://example.com/remote-popup');
  await new Promise((r) => setTimeout(r, 300));
  location.href = conn.baseUrl + '/';
  await new Promise((r) => setTimeout(r, 1000));
  await call('remote_disconnect', {});
}
