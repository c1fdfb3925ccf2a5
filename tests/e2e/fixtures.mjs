// Backups for the browser tests: qv-fixture writes them into one archive location inside the
// serve sandbox, and settings.json names that location, as the application would keep it.
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const QV_FIXTURE = new URL("../fixtures/qv-fixture", import.meta.url).pathname;
const CACHE = process.env.QV_FIXTURE_CACHE ?? new URL("../../build/fixture-cache", import.meta.url).pathname;

// Makes the location; returns helpers that add backups to it. Every backup's expect record is
// kept by udid.
export function location(sandbox) {
  const root = join(sandbox, "Backups");
  mkdirSync(root, { recursive: true });
  const config = join(sandbox, ".config", "com.quillvault.app");
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "settings.json"), JSON.stringify({ locations: [root], default_location: root }));
  const expects = {};
  return {
    root,
    expects,
    backup(udid, ...args) {
      const expect = join(sandbox, `${udid}.expect.json`);
      const r = spawnSync(QV_FIXTURE, ["--udid", udid, "--out", join(root, udid), "--expect", expect, ...args], {
        env: { ...process.env, QV_FIXTURE_CACHE: CACHE },
        encoding: "utf8",
      });
      if (r.status !== 0) throw new Error(`qv-fixture ${args.join(" ")}: ${r.stderr}`);
      expects[udid] = JSON.parse(readFileSync(expect, "utf8"));
      return expects[udid];
    },
    // A snapshot of a live backup, stamped `timestamp` ("YYYY-MM-DD_HHMMSS", UTC), with its
    // archive.json. Stamp it before the live backup's date to keep its "Latest sync" row shown.
    snapshot(udid, timestamp) {
      const [, y, mo, d, h, mi, se] = timestamp.match(/^(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})$/);
      const created = Date.UTC(+y, +mo - 1, +d, +h, +mi, +se);
      const folder = join(root, "archives", udid, timestamp);
      cpSync(join(root, udid), folder, { recursive: true });
      const e = expects[udid];
      writeFileSync(
        join(folder, "archive.json"),
        JSON.stringify({
          id: `${udid}@${timestamp}`,
          udid,
          timestamp,
          created_ms: created,
          message_count: e.stats.message_count,
          file_count: 3,
          total_bytes: 4096,
          encrypted: e.encrypted,
          location: root,
          connected: true,
        }),
      );
    },
  };
}
