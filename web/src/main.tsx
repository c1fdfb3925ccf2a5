// Boot: remember whether the pointer or the keyboard was used last, then render the root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles/theme.css";
import "./styles/utility.css";
import "./styles/browser.css";
import "./styles/main.css";

const root = document.documentElement;
window.addEventListener("pointerdown", () => root.classList.add("qvl-mouse"), true);
window.addEventListener(
  "keydown",
  (e) => {
    if (e.key === "Tab") root.classList.remove("qvl-mouse");
  },
  true,
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
