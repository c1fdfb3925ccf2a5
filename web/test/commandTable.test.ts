// Outside src/ because it runs a built program: the page's compile has no Node.js types.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { expect, test } from "vitest";
import { COMMAND_NAMES } from "../src/bridge/commands";

// The backend's own command table, as the built qv-dev prints it: the page's map must name
// exactly these commands, so a command added or renamed on one side only fails here.
function backendCommands(): string[] {
  const candidates = [
    process.env.QV_DEV,
    resolve(import.meta.dirname, "../../build-asan/qv-dev"),
    resolve(import.meta.dirname, "../../build/qv-dev"),
  ].filter((p): p is string => !!p && existsSync(p));
  if (candidates.length === 0) {
    throw new Error("qv-dev is not built: run scripts/build.sh first, or set QV_DEV");
  }
  return execFileSync(candidates[0], ["commands"], { encoding: "utf8" }).trim().split("\n");
}

test("the command map holds exactly the commands of the backend's table", () => {
  const table = backendCommands();
  expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
  expect(COMMAND_NAMES.filter((n) => !table.includes(n))).toEqual([]);
  expect(table.filter((n) => !(COMMAND_NAMES as readonly string[]).includes(n))).toEqual([]);
});
