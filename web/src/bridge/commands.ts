// Every command the backend answers: its name, the argument keys the page sends (lowerCamelCase;
// records inside keep their snake_case fields) and the JSON it answers. `invoke` takes its types
// from here, so a misspelt key, a missing key or a value of the wrong type does not compile.
import type {
  AiEvent,
  AppInfo,
  ArchiveInfo,
  BackupError,
  BackupInspection,
  BackupNote,
  BackupProgress,
  BackupResult,
  BackupSpaceEstimate,
  BackupStats,
  ChatSummary,
  ContactDetail,
  ContactOut,
  DeleteArchiveResult,
  DeviceInfo,
  EngineStatus,
  Group,
  GroupConversationsResult,
  KnownBackup,
  LinkPreview,
  LocationInfo,
  MenuId,
  MessageOut,
  PairingState,
  PersistedSummary,
  SearchFilters,
  SearchHit,
  StorageInfo,
  SummaryEstimate,
  UpdateInfo,
  UpdateProgress,
  VerifiedExportResult,
  VerifyProgress,
  VerifyResult,
} from "./records";

// A command that takes no arguments: any key given is a type error. A nullable argument is
// always given, null included, so that leaving one out is a visible choice.
export type NoArgs = Record<string, never>;

// A backup id: a device udid (its live backup) or "<udid>@<timestamp>" (an archive snapshot).
type BackupId = string;

interface Command<A, R, F = string> {
  args: A;
  result: R;
  failure: F;
}

export interface Commands {
  // Backup access and storage locations
  add_location: Command<{ dir: string }, null>;
  backup_needs_password: Command<{ udid: BackupId }, boolean>;
  clear_device_location: Command<{ udid: string }, null>;
  cloud_sync_hint: Command<{ dir: string }, string | null>;
  forget_location: Command<{ root: string }, null>;
  get_storage_info: Command<NoArgs, StorageInfo | null>;
  inspect_backup: Command<{ udid: BackupId }, BackupInspection>;
  list_device_locations: Command<NoArgs, Record<string, string>>;
  list_known_backups: Command<NoArgs, KnownBackup[]>;
  list_locations: Command<NoArgs, LocationInfo[]>;
  set_default_location: Command<{ root: string }, null>;
  set_device_location: Command<{ udid: string; root: string }, null>;
  set_storage_dir: Command<{ dir: string }, StorageInfo>;
  unlock_backup: Command<{ udid: BackupId; password: string }, null>;
  // Messages, contacts and search
  backup_stats: Command<{ udid: BackupId }, BackupStats>;
  fetch_link_preview: Command<{ url: string }, LinkPreview>;
  get_contact_avatar: Command<{ udid: BackupId; contactId: number }, string | null>;
  get_contact_detail: Command<{ udid: BackupId; contactId: number }, ContactDetail>;
  list_chats: Command<{ udid: BackupId }, ChatSummary[]>;
  list_contacts: Command<{ udid: BackupId }, Record<string, ContactOut>>;
  list_messages: Command<{ udid: BackupId; chatId: number }, MessageOut[]>;
  prewarm_search_index: Command<{ udid: BackupId }, null>;
  read_attachment: Command<{ udid: BackupId; path: string }, string>;
  search_messages: Command<{ udid: BackupId; query: string; filters: SearchFilters | null }, SearchHit[]>;
  // Application shell
  app_info: Command<NoArgs, AppInfo>;
  apple_driver_present: Command<NoArgs, boolean>;
  cancel_ai_summary: Command<NoArgs, null>;
  check_for_update: Command<NoArgs, UpdateInfo | null>;
  finish_splash: Command<NoArgs, null>;
  // Never answers on success: the application restarts.
  install_update: Command<NoArgs, never>;
  open_emoji_picker: Command<NoArgs, null>;
  // Archives and groups
  archive_backup: Command<{ udid: string }, ArchiveInfo>;
  assign_chat: Command<
    { handles: string[]; groupGuid: string | null; groupId: string | null; deviceUdid: string | null },
    Group[]
  >;
  create_group: Command<{ name: string; color: string; icon: string | null; note: string | null }, Group>;
  delete_archive: Command<{ id: string }, DeleteArchiveResult>;
  delete_group: Command<{ id: string }, null>;
  export_archive: Command<{ id: string; dest: string }, null>;
  group_conversations: Command<{ groupId: string }, GroupConversationsResult>;
  import_archive: Command<{ src: string }, ArchiveInfo>;
  list_archives: Command<NoArgs, ArchiveInfo[]>;
  list_groups: Command<NoArgs, Group[]>;
  update_group: Command<{ group: Group }, null>;
  verify_archive: Command<{ id: string }, VerifyResult>;
  // Device backup
  cancel_backup: Command<NoArgs, null>;
  // Null when no estimate can be made; the page goes on without one.
  estimate_backup_space: Command<{ udid: string }, BackupSpaceEstimate | null>;
  get_backup_encryption: Command<{ udid: string }, boolean>;
  get_wifi_backups: Command<{ udid: string }, boolean>;
  // Always fails on this platform.
  install_apple_driver: Command<NoArgs, never>;
  list_devices: Command<NoArgs, DeviceInfo[]>;
  pairing_state: Command<{ udid: string }, PairingState>;
  // A failed run is a BackupError; a refused invocation (bad arguments) is still a string.
  run_backup: Command<{ udid: string }, BackupResult, BackupError | string>;
  set_backup_encryption: Command<{ udid: string; enable: boolean; password: string }, null>;
  set_wifi_backups: Command<{ udid: string; enable: boolean }, null>;
  // Exports
  create_verified_export: Command<
    { id: BackupId; chatId: number | null; label: string | null; dest: string },
    VerifiedExportResult
  >;
  export_attachment: Command<{ udid: BackupId; path: string; dest: string }, null>;
  export_pdf: Command<{ path: string }, null>;
  print_page: Command<NoArgs, null>;
  save_text_file: Command<{ path: string; contents: string }, null>;
  video_thumbnail: Command<{ udid: BackupId; path: string; mime: string | null }, string>;
  // AI summaries
  ai_engine_status: Command<NoArgs, EngineStatus>;
  delete_ai_summary: Command<{ id: BackupId; chatId: number }, null>;
  estimate_summary: Command<
    { udid: BackupId; chatId: number; fromMs: number | null; toMs: number | null },
    SummaryEstimate
  >;
  load_ai_summaries: Command<{ id: BackupId }, PersistedSummary[]>;
  save_ai_summary: Command<{ id: BackupId; summary: PersistedSummary }, null>;
  // Answers once the job has started; the summary itself arrives as "ai-summary" events.
  summarize_conversation: Command<
    { udid: BackupId; chatId: number; fromMs: number | null; toMs: number | null },
    null
  >;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ResultOf<K extends CommandName> = Commands[K]["result"];
export type FailureOf<K extends CommandName> = Commands[K]["failure"];

// The names at run time, checked against the map above in both directions at compile time.
export const COMMAND_NAMES = [
  "add_location", "backup_needs_password", "clear_device_location", "cloud_sync_hint",
  "forget_location", "get_storage_info", "inspect_backup", "list_device_locations",
  "list_known_backups", "list_locations", "set_default_location", "set_device_location",
  "set_storage_dir", "unlock_backup", "backup_stats", "fetch_link_preview", "get_contact_avatar",
  "get_contact_detail", "list_chats", "list_contacts", "list_messages", "prewarm_search_index",
  "read_attachment", "search_messages", "app_info", "apple_driver_present", "cancel_ai_summary",
  "check_for_update", "finish_splash", "install_update", "open_emoji_picker", "archive_backup",
  "assign_chat", "create_group", "delete_archive", "delete_group", "export_archive",
  "group_conversations", "import_archive", "list_archives", "list_groups", "update_group",
  "verify_archive", "cancel_backup", "estimate_backup_space", "get_backup_encryption",
  "get_wifi_backups", "install_apple_driver", "list_devices", "pairing_state", "run_backup",
  "set_backup_encryption", "set_wifi_backups", "create_verified_export", "export_attachment",
  "export_pdf", "print_page", "save_text_file", "video_thumbnail", "ai_engine_status",
  "delete_ai_summary", "estimate_summary", "load_ai_summaries", "save_ai_summary",
  "summarize_conversation",
] as const satisfies readonly CommandName[];

type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
// Fails to compile, naming the command, when a command of the map is not in the list.
export const noneMissing: [Missing] extends [never] ? true : Missing = true;

// The events the backend sends and their payloads.
export interface Events {
  "backup-progress": BackupProgress;
  "backup-note": BackupNote;
  "backup-phase": "archiving";
  "verify-progress": VerifyProgress;
  "update-progress": UpdateProgress;
  "ai-summary": AiEvent;
  menu: MenuId;
}

export type EventName = keyof Events;
