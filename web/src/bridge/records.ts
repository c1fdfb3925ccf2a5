// The records that cross the command boundary, as the backend writes them: snake_case fields,
// times in Unix milliseconds, absent values as null. 64-bit integers arrive as JS numbers.

// ---- Backup access and storage locations ----

export interface LocationInfo {
  root: string;
  connected: boolean;
  is_default: boolean;
  free_bytes: number | null;
}

export interface StorageInfo {
  path: string;
  missing: boolean;
  free_bytes: number | null;
}

// A device's live backup in an archive location.
export interface KnownBackup {
  udid: string;
  device_name: string | null;
  product_type: string | null;
  product_version: string | null;
  last_backup_date_ms: number | null;
  encrypted: boolean;
  connected: boolean;
}

export interface BackupInspection {
  udid: string;
  backup_path: string;
  sms_db_path: string;
  sms_db_bytes: number;
}

// ---- Messages, contacts and search ----

export interface ChatSummary {
  id: number;
  guid: string;
  display_name: string | null;
  is_group: boolean;
  participants: string[];
  last_message_date_ms: number | null;
  last_message_preview: string | null;
  deleted_count: number;
  has_live_messages: boolean;
}

export type ReactionKind =
  | "loved"
  | "liked"
  | "disliked"
  | "laughed"
  | "emphasized"
  | "questioned"
  | "emoji"
  | "sticker";

export interface ReactionOut {
  kind: ReactionKind;
  emoji: string | null;
  is_removal: boolean;
  target_message_guid: string | null;
}

export interface AttachmentOut {
  filename: string | null;
  mime_type: string | null;
  // A readable copy inside the backup or its work folder; null when the file is not there.
  path: string | null;
  total_bytes: number | null;
}

export interface MessageOut {
  id: number;
  guid: string;
  text: string | null;
  is_from_me: boolean;
  date_ms: number | null;
  sender: string | null;
  reaction: ReactionOut | null;
  attachments: AttachmentOut[];
  was_removed: boolean;
  is_deleted: boolean;
  was_edited: boolean;
}

export type SearchContent = "photos" | "videos" | "attachments" | "links";

// Every member is optional; `include_deleted` is true when absent (null is a wrong type).
export interface SearchFilters {
  chat_id?: number | null;
  chat_ids?: number[] | null;
  from_ms?: number | null;
  to_ms?: number | null;
  content?: SearchContent | null;
  include_deleted?: boolean;
}

export interface SearchHit {
  chat_id: number;
  message_id: number;
  text: string;
  date_ms: number | null;
  is_from_me: boolean;
  sender: string | null;
}

export interface BackupStats {
  chat_count: number;
  message_count: number;
  attachment_count: number;
  earliest_ms: number | null;
  latest_ms: number | null;
}

export interface ContactOut {
  id: number;
  display_name: string;
}

export interface LabeledValue {
  label: string | null;
  value: string;
}

export interface ContactDetail {
  id: number;
  display_name: string;
  organization: string | null;
  job_title: string | null;
  nickname: string | null;
  birthday: string | null;
  note: string | null;
  phones: LabeledValue[];
  emails: LabeledValue[];
  addresses: LabeledValue[];
  other: LabeledValue[];
}

export interface LinkPreview {
  url: string;
  title: string | null;
  description: string | null;
  image_url: string | null;
  site_name: string | null;
}

// ---- Application shell ----

export interface AppInfo {
  name: string;
  version: string;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export type MenuId =
  | "check-updates"
  | "ai-settings"
  | "backup"
  | "refresh"
  | "show-welcome"
  | "find"
  | "export-pdf"
  | "export-csv"
  | "export-txt"
  | "print"
  | "help"
  | "help-getting-started"
  | "help-encrypted-backups"
  | "help-device-not-detected"
  | "help-ai-summary"
  | "report-problem";

// ---- Archives and groups ----

export interface ArchiveInfo {
  id: string;
  udid: string;
  timestamp: string;
  created_ms: number;
  message_count: number;
  conversation_count: number | null;
  visible_message_count: number | null;
  file_count: number;
  total_bytes: number;
  encrypted: boolean;
  location: string;
  connected: boolean;
}

export interface DeleteArchiveResult {
  removed_live_backup: boolean;
}

export interface VerifyResult {
  ok: boolean;
  has_baseline: boolean;
  checked: number;
  changed: string[];
  missing: string[];
}

export interface VerifyProgress {
  id: string;
  done: number;
  total: number;
}

export interface Group {
  id: string;
  name: string;
  color: string;
  // Null and "" both mean no emoji / no note.
  icon: string | null;
  note: string | null;
  handles: string[];
  group_guids: string[];
  device_udids: string[];
}

// The contents of groups.json.
export type GroupsFile = Group[];

export interface GroupConversation {
  backup_id: string;
  chat: ChatSummary;
}

export interface LockedBackup {
  backup_id: string;
  name: string;
}

export interface GroupConversationsResult {
  conversations: GroupConversation[];
  locked: LockedBackup[];
}

// ---- Device backup ----

export interface DeviceInfo {
  udid: string;
  connection: "usb" | "network";
  name: string | null;
  product_type: string | null;
  product_version: string | null;
  paired: boolean;
}

export type PairingState = "paired" | "prompt" | "denied" | "locked" | "unknown";

export interface BackupSpaceEstimate {
  device_used_bytes: number;
  free_bytes: number;
  first_backup: boolean;
}

export interface BackupResult {
  backup_path: string;
  udid: string;
  archive: ArchiveInfo | null;
  // The snapshot step's failure text (possibly the locked sentinel); exactly one of the two is null.
  archive_error: string | null;
}

// The failure value of run_backup. Kinds include "DiskFull", "SslHandshake", "DeviceLocked",
// "NotTrusted", "NotInstalled", "Cancelled" and "Unknown".
export interface BackupError {
  kind: string;
  message: string;
  retryable: boolean;
}

export interface BackupProgress {
  percent: number | null;
  eta_seconds: number | null;
  elapsed_seconds: number | null;
}

export interface BackupNote {
  message: string;
}

// ---- Exports ----

export interface VerifiedExportResult {
  path: string;
  message_count: number;
  conversation_count: number;
  manifest_sha256: string;
  timestamped: boolean;
}

// ---- AI summaries ----

// Kept in settings.json under `ai_engine`; the page never sends it.
export interface AiEngineCfg {
  kind: string;
  provider: string;
  base_url: string;
  model: string;
}

export interface PersistedSummary {
  chat_id: number;
  text: string;
  engine_label: string;
  cloud: boolean;
  generated_at: number;
}

export interface SummaryEstimate {
  messages: number;
  chars: number;
  first_ms: number | null;
  last_ms: number | null;
}

export interface EngineStatus {
  usable: boolean;
  effective: string;
  provider_label: string | null;
  needs_consent: boolean;
}

// One piece of a running summary; the optional members are present only when they carry news.
export interface AiEvent {
  udid: string;
  chat_id: number;
  delta?: string;
  reset?: true;
  done?: true;
  // "contextTooLong", "cloudAuth", "cloudRateLimited", "cloudUnreachable", "cloudFailed" or
  // "provider:" followed by the service's message.
  error?: string;
  progress?: string;
}
