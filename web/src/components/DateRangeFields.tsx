// Two date fields with "to" between them, each bounding the other: the from field's latest date
// is the to date and the to field's earliest date the from date, when set.
export function DateRangeFields(props: {
  from: string;
  to: string;
  onFrom: (date: string) => void;
  onTo: (date: string) => void;
  className?: string;
}) {
  return (
    <div className={props.className}>
      <input
        type="date"
        aria-label="From date"
        value={props.from}
        max={props.to || undefined}
        onChange={(e) => props.onFrom(e.target.value)}
      />
      <span>to</span>
      <input
        type="date"
        aria-label="To date"
        value={props.to}
        min={props.from || undefined}
        onChange={(e) => props.onTo(e.target.value)}
      />
    </div>
  );
}
