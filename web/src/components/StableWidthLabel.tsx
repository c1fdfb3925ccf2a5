// One of several labels in a box as wide as the widest, so a button keeps its width when its
// label changes.
export function StableWidthLabel(props: { labels: string[]; current: string }) {
  return (
    <span className="qv-stable">
      {props.labels.map((l) => (
        <span
          key={l}
          className={l === props.current ? "qv-stable-on" : "qv-stable-off"}
          aria-hidden={l === props.current ? undefined : "true"}
        >
          {l}
        </span>
      ))}
    </span>
  );
}
