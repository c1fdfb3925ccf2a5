// Boot: remember whether the pointer or the keyboard was used last, then render the root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
// Every stylesheet of the page, here and in this order, which is the cascade's where rules of
// equal weight meet: the screens' own sheets, then the shared theme and layout after them.
import "./styles/ai.css";
import "./styles/exports.css";
import "./styles/groups.css";
import "./styles/search.css";
import "./styles/backup.css";
import "./screens/welcome/welcome.css";
import "./styles/theme.css";
import "./styles/utility.css";
import "./styles/browser.css";
import "./styles/main.css";
import { App } from "./App";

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
