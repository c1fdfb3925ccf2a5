// ESLint's and typescript-eslint's recommended rules with the React hooks rules (the rules of
// hooks and complete effect dependencies), over the page's sources and tests; and at most 150
// lines in a function of the page's components.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "**/node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "test/**/*.ts", "vite.config.ts"],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // `const { [key]: _, ...rest } = o` is how a key is left out.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    // A component short enough to read whole: every line counts, comments and blank ones too.
    files: ["src/**/*.tsx"],
    ignores: [
      "src/**/*.test.tsx",
    ],
    rules: {
      "max-lines-per-function": ["error", { max: 150, skipBlankLines: false, skipComments: false }],
    },
  },
);
