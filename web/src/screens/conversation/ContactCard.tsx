// The contact card of a participant and the full-size image lightbox; both are drawn by the
// archive browser above everything else while open.
import { useEffect, useRef, useState } from "react";
import type { ContactDetail, LabeledValue } from "../../bridge/records";
import { ContactAvatar } from "../../components/Avatar";
import { Modal } from "../../components/Modal";
import { birthdayLabel, usPhoneFormat } from "../../display";
import { contactDetails } from "../../state/caches";

export function Lightbox(props: { src: string; onClose: () => void }) {
  return (
    <Modal label="Attachment (full size)" onCancel={props.onClose} backdropClassName="qv-lightbox" onBackdropClick={props.onClose} bare className="qv-lightbox-panel">
      <img className="qv-lightbox-image" src={props.src} alt="Attachment (full size)" />
      <button type="button" className="qv-lightbox-close" title="Close the preview" aria-label="Close" onClick={props.onClose}>
        ✕
      </button>
    </Modal>
  );
}

const COPIED_MS = 1200;

function ValueRow(props: { item: LabeledValue; shown: string; section: string | null; multiline?: boolean; tabular?: boolean }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.shown);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  const name = props.section ? `Copy ${props.section.toLowerCase()}` : "";
  return (
    <div className="qv-card-row">
      <div className="qv-card-value">
        {props.item.label && <div className="qv-card-label">{props.item.label}</div>}
        <div className={(props.multiline ? "qv-pre " : "") + (props.tabular ? "qv-tabular" : "")}>{props.shown}</div>
      </div>
      {props.section && (
        <button
          type="button"
          className={"qv-copy" + (copied ? " qv-copied" : "")}
          title={copied ? "Copied" : name}
          aria-label={copied ? "Copied" : name}
          onClick={copy}
        >
          {copied ? "✓" : "⧉"}
        </button>
      )}
    </div>
  );
}

function Section(props: { title: string; values: LabeledValue[]; format?: (v: string) => string; multiline?: boolean; tabular?: boolean; copy?: boolean }) {
  if (props.values.length === 0) return null;
  return (
    <section className="qv-card-section">
      <h3>{props.title}</h3>
      {props.values.map((v, i) => (
        <ValueRow
          key={i}
          item={v}
          shown={props.format ? props.format(v.value) : v.value}
          section={props.copy === false ? null : props.title}
          multiline={props.multiline}
          tabular={props.tabular}
        />
      ))}
    </section>
  );
}

export function ContactCard(props: { udid: string; contactId: number; onClose: () => void }) {
  const [detail, setDetail] = useState<ContactDetail | null>(null);
  useEffect(() => {
    let live = true;
    contactDetails.get(`${props.udid}:${props.contactId}`).then((d) => live && setDetail(d));
    return () => {
      live = false;
    };
  }, [props.udid, props.contactId]);

  const d = detail;
  return (
    <Modal
      label={d ? `Contact card for ${d.display_name}` : "Contact card"}
      onCancel={props.onClose}
      backdropClassName="qv-backdrop-half"
      onBackdropClick={props.onClose}
      className="qv-contact-card"
    >
      {!d ? (
        <div className="qv-muted">Loading…</div>
      ) : (
        <>
          <div className="qv-card-header">
            <span className="qv-card-avatar">
              <ContactAvatar udid={props.udid} contact={{ id: d.id, display_name: d.display_name }} fallback={d.display_name} size={52} />
            </span>
            <div>
              <div className="qv-card-name">{d.display_name}</div>
              {(d.job_title || d.organization) && (
                <div className="qv-muted">{[d.job_title, d.organization].filter(Boolean).join(" · ")}</div>
              )}
              {d.nickname && <div className="qv-card-nickname">“{d.nickname}”</div>}
            </div>
          </div>
          <div className="qv-card-sections">
            <Section title="Phone" values={d.phones} format={usPhoneFormat} tabular />
            <Section title="Email" values={d.emails} />
            <Section title="Address" values={d.addresses} multiline />
            {d.birthday && <Section title="Birthday" values={[{ label: null, value: birthdayLabel(d.birthday) }]} copy={false} />}
            <Section title="Other" values={d.other} />
            {d.note && (
              <section className="qv-card-section">
                <h3>Note</h3>
                <div className="qv-card-note qv-pre">{d.note}</div>
              </section>
            )}
          </div>
        </>
      )}
      <div className="qv-card-footer">
        <button type="button" className="qv-button" title="Close this panel" data-autofocus onClick={props.onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}
