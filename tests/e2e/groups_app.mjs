// Two devices for the group tests and screenshots: a plain backup and an encrypted one (locked
// until its password is given), each with one archive snapshot. The encrypted one also holds
// generated chats that the plain one lacks; its dates lie before the plain one's, so a
// conversation both hold is answered from the plain device's archive.
import { location } from "./fixtures.mjs";
import { startApp } from "./main_app.mjs";

export const PLAIN = "PLAINDEV";
export const LOCKED = "LOCKDEV";
export const STAMP = "2023-01-05_100000";
export const PLAIN_ARCHIVE = `${PLAIN}@${STAMP}`;
export const LOCKED_ARCHIVE = `${LOCKED}@${STAMP}`;
export const ANNA = "+15551234567";
// The first generated chat of the encrypted device.
export const ONLY_LOCKED = "+12001000000";

export async function startGroupsApp(browser, options = {}) {
  let expects;
  const app = await startApp(browser, {
    ...options,
    prepare: (sandbox) => {
      const loc = location(sandbox);
      loc.backup(PLAIN, "--scenario", "modern", "--seed", "2");
      loc.backup(LOCKED, "--scenario", "encrypted", "--seed", "1", "--messages", "40", "--bulk-chats", "2");
      loc.snapshot(PLAIN, STAMP);
      loc.snapshot(LOCKED, STAMP);
      expects = loc.expects;
    },
  });
  // The chat id of the conversation with exactly these participants.
  const chatId = (udid, participants) =>
    expects[udid].conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(participants)).representative;
  const ok = async (cmd, args) => {
    const r = await app.invoke(cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  return { ...app, expects, chatId, ok, password: expects[LOCKED].password };
}

// A group of Anna's conversation on the plain device and a chat only the encrypted one holds.
export async function acrossGroup(app, { name = "Across", note = "Both phones" } = {}) {
  const g = await app.ok("create_group", { name, color: "#5856D6", icon: null, note });
  await app.ok("assign_chat", { handles: [ANNA], groupGuid: null, groupId: g.id, deviceUdid: PLAIN });
  await app.ok("assign_chat", { handles: [ONLY_LOCKED], groupGuid: null, groupId: g.id, deviceUdid: LOCKED });
  return g;
}
