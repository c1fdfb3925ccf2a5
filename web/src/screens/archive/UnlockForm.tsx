// The password request of a locked encrypted backup, in the archive browser's place.
import { StableWidthLabel } from "../../components/StableWidthLabel";

function LockIcon() {
  return (
    <svg width="44" height="44" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="5" y="10.5" width="14" height="10" rx="2" />
      <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
    </svg>
  );
}

export function UnlockForm(props: {
  password: string;
  onPassword: (p: string) => void;
  unlocking: boolean;
  error: string | null;
  onSubmit: () => void;
}) {
  return (
    <div className="qv-center">
      <form
        className="qv-unlock"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        <LockIcon />
        <h2>Encrypted Backup</h2>
        <p>This backup is encrypted. Enter the backup password you set on your iPhone to open it.</p>
        <input
          type="password"
          autoFocus
          placeholder="Backup password"
          value={props.password}
          onChange={(e) => props.onPassword(e.currentTarget.value)}
        />
        {props.error && <div className="qv-error">{props.error}</div>}
        <button
          type="submit"
          className="qv-button qvl-cta"
          title="Decrypt this backup with its password"
          disabled={props.password === "" || props.unlocking}
        >
          <StableWidthLabel labels={["Unlock", "Unlocking…"]} current={props.unlocking ? "Unlocking…" : "Unlock"} />
        </button>
        <p className="qv-muted qv-small">
          Quillvault remembers this for the session, so you won't be asked again for this device until you quit. It's kept in
          memory only, never written to disk.
        </p>
      </form>
    </div>
  );
}
