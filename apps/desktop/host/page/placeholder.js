// The shell's own page until the interface exists: it does what the interface must do
// for the shell (the language of the menu, the answer to "flush-before-quit") and
// shows what the bridge carries.
const bridge = window.__ZEPHLIN__;
const events = document.getElementById("events");
const commands = document.getElementById("commands");

function show(text) {
  const li = document.createElement("li");
  li.textContent = text;
  events.prepend(li);
  while (events.children.length > 10) events.lastElementChild.remove();
}

if (!bridge) {
  document.getElementById("status").textContent = "This page is not inside the Zephlin window: the bridge to the back end is not here.";
  commands.replaceChildren();
} else {
  bridge.listen("flush-before-quit", () => bridge.invoke("quit_ready", {}).catch(() => {}));
  bridge.listen("menu", (id) => show("menu: " + id));
  bridge.listen("drag-drop", (e) => show("dropped: " + e.paths.join(", ")));
  bridge.invoke("set_locale", { locale: navigator.language || "en" }).catch(() => {});
  bridge.invoke("plugin:app|commands", {}).then((names) => {
    commands.replaceChildren(...names.map((n) => {
      const li = document.createElement("li");
      li.textContent = n;
      return li;
    }));
  }, (e) => { commands.replaceChildren(); show("error: " + e); });
}
