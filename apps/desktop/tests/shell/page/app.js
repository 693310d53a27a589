"use strict";
// Marks that a script of the page's own origin ran, and what the bridge offered it.
window.pageScriptRan = true;
document.getElementById("state").textContent =
  typeof window.vantrope === "object" ? "bridge ready" : "no bridge";
