// A real application service, the npm package matrix-appservice 2.0.0,
// against the node the launcher builds from a YAML configuration that names
// the service's YAML registration. The service must receive every event of
// its namespace in order, answer a user query by registering the user, and
// after being stopped for a while receive what it missed, once each.
//
// Usage: node real_service_test.mjs <path to korvalin-launcher>
// The packages come from `npm ci` in this directory (scripts/install-deps.sh).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { EventEmitter, once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(import.meta.url);
let appservicePackage;
try {
  appservicePackage = require("matrix-appservice");
} catch (e) {
  console.error("matrix-appservice is not installed here: run scripts/install-deps.sh (npm ci in tests/appservice)");
  throw e;
}
const { AppService, AppServiceRegistration } = appservicePackage;
const yaml = createRequire(require.resolve("matrix-appservice"))("js-yaml");

const launcherBinary = process.argv[2];
// Every wait ends as soon as its condition holds; these only bound a hang.
const START_LIMIT_MS = 60_000;
const WAIT_LIMIT_MS = 120_000;

// Resolves once check() holds, re-checked whenever emitter emits "change".
function waitFor(emitter, check, what, limit = WAIT_LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off("change", onChange);
      reject(new Error(`timed out waiting for ${what}`));
    }, limit);
    const onChange = () => {
      if (!check()) return;
      clearTimeout(timer);
      emitter.off("change", onChange);
      resolve();
    };
    emitter.on("change", onChange);
    onChange();
  });
}

// The launcher as a child process; its log lines are kept.
class Launcher extends EventEmitter {
  constructor(binary, configFile, dir) {
    super();
    this.lines = [];
    this.proc = spawn(binary, ["-config", configFile, "-dir", dir, "-port", "0"], {
      cwd: dir,
      stdio: ["ignore", "pipe", "pipe"],
    });
    readline.createInterface({ input: this.proc.stderr }).on("line", (l) => {
      this.lines.push(l);
      this.emit("change");
    });
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("launcher did not start")), START_LIMIT_MS);
      readline.createInterface({ input: this.proc.stdout }).once("line", (l) => {
        clearTimeout(timer);
        resolve(JSON.parse(l));
      });
      this.proc.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`launcher exited with ${code}:\n${this.lines.join("\n")}`));
      });
      // A launcher that cannot be started at all fails the test at once.
      this.proc.once("error", (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }
  count(text) {
    return this.lines.filter((l) => l.includes(text)).length;
  }
  async stop() {
    if (this.proc.exitCode !== null) return this.proc.exitCode;
    const exited = once(this.proc, "exit");
    this.proc.kill("SIGTERM");
    const [code] = await exited;
    return code;
  }
}

async function post(base, p, body) {
  const res = await fetch(base + p, { method: "POST", body: JSON.stringify(body) });
  const json = await res.json();
  assert.equal(res.status, 200, `${p}: ${JSON.stringify(json)}`);
  return json;
}

test("a real application service follows its namespace", async (t) => {
  assert.ok(launcherBinary, "usage: node real_service_test.mjs <korvalin-launcher>");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvalin-as-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // The service listens first, on a free port it keeps across its restart.
  const received = [];
  const seen = new EventEmitter();
  let as = null;
  let registration = null;
  let clientBase = null;
  const startService = async (port) => {
    as = new AppService({ homeserverToken: registration.getHomeserverToken() });
    as.on("event", (ev) => {
      received.push(ev);
      seen.emit("change");
    });
    // A user of the namespace is made on demand: registered, then "yes".
    as.onUserQuery = async (userId) => {
      const localpart = userId.slice(1, userId.indexOf(":"));
      const res = await fetch(`${clientBase}/_matrix/client/r0/register`, {
        method: "POST",
        headers: { Authorization: `Bearer ${registration.getAppServiceToken()}` },
        body: JSON.stringify({ type: "m.login.application_service", username: localpart }),
      });
      assert.equal(res.status, 200, await res.text());
    };
    await as.listen(port, "127.0.0.1");
    return as.server.address().port;
  };

  // The registration, written as YAML and read back by the service.
  const regFile = path.join(dir, "registration.yaml");
  const draft = new AppServiceRegistration(null);
  draft.setId("bridge");
  draft.setHomeserverToken(AppServiceRegistration.generateToken());
  draft.setAppServiceToken(AppServiceRegistration.generateToken());
  draft.setSenderLocalpart("bridgebot");
  draft.addRegexPattern("users", "@_bridge_.*", true);
  registration = AppServiceRegistration.fromObject(draft.getOutput());
  const port = await startService(0);
  // The service serves its API under /_matrix/app/v1.
  registration.setAppServiceUrl(`http://127.0.0.1:${port}/_matrix/app/v1`);
  registration.outputAsYaml(regFile);
  registration = AppServiceRegistration.fromObject(yaml.load(fs.readFileSync(regFile, "utf8")));

  const db = (name) => ({ connection_string: `file:${path.join(dir, name + ".db")}` });
  const configFile = path.join(dir, "korvalin.yaml");
  fs.writeFileSync(
    configFile,
    yaml.dump({
      global: { kafka: { use_tolvane: true, tolvane_database: db("tolvane") } },
      app_service_api: { database: db("appservice"), config_files: [regFile] },
      user_api: { account_database: db("account"), device_database: db("device") },
      room_server: { database: db("roomserver") },
      sync_api: { database: db("syncapi") },
      key_server: { database: db("keyserver") },
      media_api: { database: db("mediaapi"), base_path: path.join(dir, "media") },
      federation_sender: { database: db("federationsender") },
      signing_key_server: { database: db("signingkeyserver") },
      mscs: { database: db("mscs") },
    }),
  );
  const launcher = new Launcher(launcherBinary, configFile, dir);
  t.after(() => launcher.stop());
  const info = await launcher.ready;
  const server = info.server_name;
  clientBase = `http://${info.client}`;
  const hooks = `http://${info.hooks}`;

  // Room A is the service's (its creator is in the namespace); room B is
  // not, and its events must never arrive.
  const expected = [];
  const roomA = await post(hooks, "/rooms", { creator: `@_bridge_alice:${server}` });
  expected.push(...roomA.event_ids);
  const roomB = await post(hooks, "/rooms", { creator: `@carol:${server}` });
  const send = async (room, sender, body) => {
    const r = await post(hooks, `/rooms/${encodeURIComponent(room)}/send`, {
      sender,
      type: "m.room.message",
      content: { msgtype: "m.text", body },
    });
    return r.event_id;
  };
  for (let i = 0; i < 5; i++) {
    expected.push(await send(roomA.room_id, `@_bridge_alice:${server}`, `a${i}`));
    await send(roomB.room_id, `@carol:${server}`, `b${i}`);
  }
  const ids = () => received.map((e) => e.event_id);
  await waitFor(seen, () => received.length >= expected.length, "room A's events");
  assert.deepEqual(ids(), expected);
  assert.ok(received.every((e) => e.room_id === roomA.room_id));
  assert.equal(received[0].type, "m.room.create");

  // A user query makes the user exist; asked again, the profile is there.
  const newUser = `@_bridge_new:${server}`;
  const profile = await fetch(`${hooks}/profile/${encodeURIComponent(newUser)}`);
  assert.equal(profile.status, 200, await profile.clone().text());
  assert.equal((await profile.json()).local_part, "_bridge_new");
  const outside = await fetch(`${hooks}/profile/${encodeURIComponent(`@nobody:${server}`)}`);
  assert.equal(outside.status, 404);

  // Stopped for a while: the node backs off, then catches up.
  await as.close();
  const failuresBefore = launcher.count("backing off");
  const missed = [];
  for (let i = 0; i < 10; i++) missed.push(await send(roomA.room_id, `@_bridge_alice:${server}`, `late${i}`));
  expected.push(...missed);
  await waitFor(launcher, () => launcher.count("backing off") >= failuresBefore + 2, "two failed attempts");
  await startService(port);
  await waitFor(seen, () => received.length >= expected.length, "the missed events");
  assert.deepEqual(ids(), expected, "every event once, in order");
  assert.equal(new Set(ids()).size, ids().length);

  await as.close();
  assert.equal(await launcher.stop(), 0);
});
