// Drives the Debian Chromium against the headless server that a test
// started with ui/ as its interface folder, and prints one JSON line per
// step on stdout; the test judges them.
// Usage: node attachments.mjs <server url> <bearer token> <session id>
// The browser is /usr/bin/chromium unless VELTRANI_CHROMIUM names another.
import puppeteer from "puppeteer-core";

const [base, token, chatId] = process.argv.slice(2);
const print = (step, value) => console.log(JSON.stringify({ step, ...value }));

const browser = await puppeteer.launch({
  executablePath: process.env.VELTRANI_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // Tests run as root, where Chromium refuses its own sandbox.
  args: ["--no-sandbox", "--no-first-run", "--disable-gpu"],
});
try {
  const ui = await browser.newPage();
  await ui.goto(base + "/", { waitUntil: "load" });
  await ui.evaluate((t) => localStorage.setItem("veltrani-token", t), token);

  const folder = await ui.evaluate((id) => uploadFolder(id, [
    ["notes/a.md", "# A\n"],
    ["notes/sub/b.txt", "b\n"],
  ]), chatId);
  print("folder", folder);
  const folderId = JSON.parse(folder.body).attachments?.[0]?.id;
  print("listing", await ui.evaluate((id, aid) => download(id, aid), chatId, folderId));
  print("member", await ui.evaluate((id, aid) => download(id, aid, "sub/b.txt"), chatId, folderId));

  // What the probe page reports about itself where it runs.
  const observe = (page) => page.evaluate(() => {
    let storage;
    try {
      storage = localStorage.getItem("veltrani-token");
    } catch (e) {
      storage = "refused: " + e.name;
    }
    return { title: document.title, origin: self.origin, storage };
  });

  // The same page served as an interface file runs and reaches the
  // interface's storage: the probe can tell.
  const control = await browser.newPage();
  await control.goto(base + "/probe.html", { waitUntil: "load" });
  print("control", { ...(await observe(control)), ran: await ui.evaluate(() => localStorage.getItem("probe-ran")) });
  await control.close();
  await ui.evaluate(() => localStorage.removeItem("probe-ran"));

  const probe = await ui.evaluate(async () => (await fetch("/probe.html")).text());
  const html = await ui.evaluate((id, text) => uploadDeclared(id, "welcome", "TEXT/HTML", text), chatId, probe);
  print("html", html);
  const htmlId = JSON.parse(html.body).attachments?.[0]?.id;

  const opened = await browser.newPage();
  await opened.setExtraHTTPHeaders({ Authorization: "Bearer " + token });
  const response = await opened.goto(`${base}/api/chats/${chatId}/attachments/${htmlId}`, { waitUntil: "load" });
  const headers = response.headers();
  print("download", {
    status: response.status(),
    contentType: headers["content-type"] ?? null,
    policy: headers["content-security-policy"] ?? null,
    ...(await observe(opened)),
    ran: await ui.evaluate(() => localStorage.getItem("probe-ran")),
  });
} catch (e) {
  print("failed", { error: String(e?.stack ?? e) });
  process.exitCode = 1;
} finally {
  await browser.close();
}
