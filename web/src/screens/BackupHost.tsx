// A small host for the archive browser until the main window's device sidebar takes its place:
// it lists the live backups and archive snapshots and mounts one archive browser for the chosen
// id (a new one whenever the id changes).
import { useEffect, useState } from "react";
import { attempt } from "../bridge";
import type { ArchiveInfo, KnownBackup } from "../bridge/records";
import { archiveTimestampLabel } from "../display";
import { ArchiveBrowser } from "./ArchiveBrowser";

export function BackupHost() {
  const [known, setKnown] = useState<KnownBackup[]>([]);
  const [archives, setArchives] = useState<ArchiveInfo[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([attempt("list_known_backups"), attempt("list_archives")]).then(([k, a]) => {
      if (!live) return;
      if (k.ok) setKnown(k.value);
      if (a.ok) setArchives(a.value);
      setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const nameOf = (udid: string) => known.find((k) => k.udid === udid)?.device_name || "Unknown device";
  const archive = archives.find((a) => a.id === selected);
  const encrypted = archive ? archive.encrypted : (known.find((k) => k.udid === selected)?.encrypted ?? false);

  if (selected !== null) {
    return (
      <div className="qv-host">
        <div className="qv-host-bar">
          <button type="button" className="qv-link-button" onClick={() => setSelected(null)}>
            ‹ All backups
          </button>
          <span className="qv-muted">
            {nameOf(archive ? archive.udid : selected)}
            {archive ? ` · ${archiveTimestampLabel(archive.timestamp)}` : " · Latest sync"}
          </span>
        </div>
        <ArchiveBrowser key={selected} udid={selected} embedded initialOpening={encrypted} onGroupsChanged={() => {}} />
      </div>
    );
  }
  return (
    <div className="qv-center">
      <div className="qv-host-list">
        <h2>{known.length + archives.length > 0 ? "No Archive Selected" : loaded ? "No Backup Loaded" : ""}</h2>
        {known.map((k) => (
          <button key={k.udid} type="button" className="qv-host-item" data-backup-id={k.udid} onClick={() => setSelected(k.udid)}>
            <span>{k.device_name || "Unknown device"}</span>
            <span className="qv-muted">Latest sync{k.encrypted ? " · encrypted" : ""}</span>
          </button>
        ))}
        {[...archives]
          .sort((a, b) => b.created_ms - a.created_ms)
          .map((a) => (
            <button key={a.id} type="button" className="qv-host-item" data-backup-id={a.id} onClick={() => setSelected(a.id)}>
              <span>{nameOf(a.udid)}</span>
              <span className="qv-muted">
                {archiveTimestampLabel(a.timestamp)}
                {a.encrypted ? " · encrypted" : ""}
              </span>
            </button>
          ))}
      </div>
    </div>
  );
}
