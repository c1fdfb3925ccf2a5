import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Outcome } from "../../bridge";
import { createMainController, type Call, type MainDeps } from "./mainState";
import { dev } from "./testRecords";


type Handler = (args: Record<string, unknown>) => Outcome<unknown, string> | Promise<Outcome<unknown, string>>;

// A fake backend: one handler per command (default: an empty success), and a log of calls.
function backend(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>, number][] = [];
  const call = (async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args, Date.now()]);
    const h = handlers[cmd];
    if (h) return h(args);
    if (cmd.startsWith("list_") && cmd !== "list_device_locations") return { ok: true, value: [] };
    if (cmd === "list_device_locations") return { ok: true, value: {} };
    return { ok: true, value: null };
  }) as unknown as Call;
  return { call, calls, count: (cmd: string) => calls.filter((c) => c[0] === cmd).length };
}

let visible = true;
const deps = (call: Call): MainDeps => ({
  call,
  timer: {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as number),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as number),
  },
  visible: () => visible,
});
const ok = (value: unknown) => ({ ok: true as const, value });
const fail = (error: string) => ({ ok: false as const, error });

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  visible = true;
});
afterEach(() => vi.useRealTimers());

describe("Refresh", () => {
  test("a failed device list goes to the error banner and storage, archives and known backups still reload", async () => {
    const b = backend({ list_devices: () => fail("Device list failed: boom") });
    const c = createMainController(deps(b.call));
    await c.refresh();
    expect(c.store.get().error).toBe("Device list failed: boom");
    expect(["get_storage_info", "list_archives", "list_known_backups"].map(b.count)).toEqual([1, 1, 1]);
    expect(c.store.get().scanning).toBe(false);
  });

  test("the initial load is done only after known backups and archives answered, failed or not", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const b = backend({
      list_archives: async () => {
        await gate;
        return fail("x");
      },
    });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.store.get().initialLoadDone).toBe(false);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.store.get().initialLoadDone).toBe(true);
    stop();
  });
});

describe("device polling", () => {
  test("every 3.5 s while visible; replaces the list only when udid, paired or connection change; stops once one is paired", async () => {
    let answer = [dev("A", { name: "first" })];
    const b = backend({ list_devices: () => ok(answer) });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    await vi.advanceTimersByTimeAsync(0);
    const first = c.store.get().devices;
    expect(first).toEqual(answer);
    const polls = () => b.count("list_devices");
    const before = polls();

    answer = [dev("A", { name: "renamed" })];
    await vi.advanceTimersByTimeAsync(3_500);
    expect(polls()).toBe(before + 1);
    expect(c.store.get().devices).toBe(first);

    visible = false;
    await vi.advanceTimersByTimeAsync(7_000);
    expect(polls()).toBe(before + 1);
    visible = true;
    answer = [dev("A"), dev("B")];
    await vi.advanceTimersByTimeAsync(3_500);
    expect(c.store.get().devices.map((d) => d.udid)).toEqual(["A", "B"]);

    answer = [dev("A", { paired: true })];
    await vi.advanceTimersByTimeAsync(3_500);
    const afterPaired = polls();
    await vi.advanceTimersByTimeAsync(35_000);
    expect(polls()).toBe(afterPaired);
    stop();
  });

  test("skips a tick while the previous call is still out", async () => {
    let resolve: (() => void) | null = null;
    const b = backend({
      list_devices: () =>
        new Promise((r) => {
          resolve = () => r(ok([]));
        }),
    });
    const c = createMainController(deps(b.call));
    c.set({ backingUp: null });
    const stop = c.start();
    // The Refresh call hangs; the interval's first call too.
    await vi.advanceTimersByTimeAsync(3_500 * 4);
    expect(b.count("list_devices")).toBe(2);
    resolve!();
    stop();
  });
});

describe("pairing polling", () => {
  test("follows the first unpaired device: 30 s after denied, 3 s after other answers, the last delay after a failure", async () => {
    const answers = [ok("prompt"), ok("denied"), fail("x"), ok("locked"), ok("locked")];
    const b = backend({ list_devices: () => ok([dev("P", { paired: false }), dev("Q")]), pairing_state: () => answers.shift() ?? ok("locked") });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    await vi.advanceTimersByTimeAsync(40_000);
    const times = b.calls.filter((x) => x[0] === "pairing_state").map((x) => [x[1].udid, x[2]]);
    expect(times.slice(0, 5)).toEqual([
      ["P", 0],
      ["P", 3_000],
      ["P", 33_000],
      ["P", 63_000],
      ["P", 66_000],
    ].filter((t) => (t[1] as number) <= 40_000));
    expect(c.store.get().pairing).toBe("denied");
    stop();
  });

  test("a change of the followed udid drops the old loop's late answer", async () => {
    let late!: (v: Outcome<unknown, string>) => void;
    const b = backend({
      pairing_state: (a) => (a.udid === "P" ? new Promise((r) => (late = r)) : ok("locked")),
    });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    c.set({ devices: [dev("P")] });
    await vi.advanceTimersByTimeAsync(0);
    c.set({ devices: [dev("Q")] });
    await vi.advanceTimersByTimeAsync(0);
    late(ok("denied"));
    await vi.advanceTimersByTimeAsync(0);
    expect(c.store.get().pairing).toBe("locked");
    c.set({ devices: [] });
    expect(c.store.get().pairing).toBe("unknown");
    stop();
  });
});

describe("encryption and Wi-Fi status", () => {
  test("up to three passes, 3 s apart, retrying only the udids whose encryption query failed; Wi-Fi failures keep the old value", async () => {
    const encAnswers: Record<string, Outcome<unknown, string>[]> = { A: [ok(true)], B: [fail("x"), fail("x"), fail("x"), ok(true)] };
    const b = backend({
      list_devices: () => ok([dev("A", { paired: true }), dev("B", { paired: true })]),
      get_backup_encryption: (a) => encAnswers[a.udid as string].shift() ?? ok(false),
      get_wifi_backups: (a) => (a.udid === "A" ? ok(true) : fail("no")),
    });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    await vi.advanceTimersByTimeAsync(20_000);
    const enc = b.calls.filter((x) => x[0] === "get_backup_encryption").map((x) => [x[1].udid, x[2]]);
    expect(enc).toEqual([
      ["A", 0],
      ["B", 0],
      ["B", 3_000],
      ["B", 6_000],
    ]);
    expect(c.store.get().encryption).toEqual({ A: true });
    expect(c.store.get().wifi).toEqual({ A: true });
    stop();
  });

  test("a backup starting stops the passes and drops their late answers", async () => {
    let answer!: (v: Outcome<unknown, string>) => void;
    const b = backend({
      list_devices: () => ok([dev("A", { paired: true })]),
      get_backup_encryption: () => new Promise((r) => (answer = r)),
    });
    const c = createMainController(deps(b.call));
    const stop = c.start();
    await vi.advanceTimersByTimeAsync(0);
    c.set({ backingUp: "A" });
    answer(ok(true));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.store.get().encryption).toEqual({});
    stop();
  });
});
