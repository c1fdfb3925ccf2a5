// Small line icons of the main window, drawn in the current text colour.
import type { ReactNode } from "react";

function Svg(props: { size?: number; children: ReactNode; className?: string }) {
  const s = props.size ?? 14;
  return (
    <svg
      className={props.className}
      width={s}
      height={s}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {props.children}
    </svg>
  );
}

export const LockIcon = (p: { open?: boolean; size?: number }) => (
  <Svg size={p.size}>
    <rect x="5" y="11" width="14" height="10" rx="2" />
    <path d={p.open ? "M8 11V7a4 4 0 0 1 7.5-2" : "M8 11V7a4 4 0 0 1 8 0v4"} />
  </Svg>
);

export const WifiIcon = (p: { off?: boolean }) => (
  <Svg>
    <path d="M2 9a15 15 0 0 1 20 0" />
    <path d="M5.5 12.5a10 10 0 0 1 13 0" />
    <path d="M9 16a5 5 0 0 1 6 0" />
    <circle cx="12" cy="19.5" r="0.8" fill="currentColor" />
    {p.off && <path d="M3 3l18 18" />}
  </Svg>
);

export const UsbIcon = () => (
  <Svg>
    <path d="M12 3v14" />
    <path d="M9 6l3-3 3 3" />
    <path d="M12 13l-4-2V8" />
    <path d="M12 11l4-2V7" />
    <circle cx="12" cy="19" r="2" />
  </Svg>
);

export const DownloadIcon = () => (
  <Svg>
    <path d="M12 4v11" />
    <path d="M7 10l5 5 5-5" />
    <path d="M5 20h14" />
  </Svg>
);

export const UploadIcon = () => (
  <Svg>
    <path d="M12 20V9" />
    <path d="M7 14l5-5 5 5" />
    <path d="M5 4h14" />
  </Svg>
);

export const ShieldIcon = () => (
  <Svg>
    <path d="M12 3l7 3v5c0 5-3 8.5-7 10-4-1.5-7-5-7-10V6z" />
    <path d="M9 12l2 2 4-4" />
  </Svg>
);

export const SunIcon = () => (
  <Svg size={16}>
    <circle cx="12" cy="12" r="4" />
    <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
  </Svg>
);

export const MoonIcon = () => (
  <Svg size={16}>
    <path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
  </Svg>
);

export const PhoneIcon = (p: { size?: number }) => (
  <Svg size={p.size ?? 64}>
    <rect x="6" y="2" width="12" height="20" rx="2.5" />
    <path d="M10.5 18.5h3" />
  </Svg>
);

export const CableIcon = () => (
  <Svg size={18}>
    <path d="M7 3v4M11 3v4" />
    <rect x="5" y="7" width="8" height="5" rx="1" />
    <path d="M9 12v4a4 4 0 0 0 8 0V9" />
  </Svg>
);

export const PortIcon = () => (
  <Svg size={18}>
    <rect x="3" y="6" width="18" height="12" rx="2" />
    <rect x="8" y="10" width="8" height="4" rx="0.5" />
  </Svg>
);

export const TrustIcon = () => (
  <Svg size={18}>
    <rect x="6" y="2" width="12" height="20" rx="2.5" />
    <path d="M9.5 12l2 2 3-3.5" />
  </Svg>
);

// A phone with the Trust question on its screen.
export const TrustPhone = () => (
  <svg width="92" height="150" viewBox="0 0 92 150" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
    <rect x="4" y="4" width="84" height="142" rx="14" />
    <rect x="14" y="52" width="64" height="44" rx="6" />
    <path d="M22 64h48M28 72h36" strokeWidth="1.5" />
    <path d="M14 84h64M46 84v12" strokeWidth="1.5" />
    <text x="30" y="93" fontSize="8" fill="currentColor" stroke="none" textAnchor="middle">
      Trust
    </text>
    <text x="62" y="93" fontSize="7" fill="currentColor" stroke="none" textAnchor="middle">
      Don't
    </text>
  </svg>
);
