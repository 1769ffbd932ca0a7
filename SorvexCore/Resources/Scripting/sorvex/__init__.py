"""The module that Sorvex plugins written in Python import.

A plugin declares its commands with a decorator; Sorvex calls the function with a context that
describes the selection and the panels, and shows what it returns (a text becomes a toast):

    import sorvex

    @sorvex.command("hello")
    def hello(ctx):
        names = ", ".join(p.name for p in ctx.selection) or "nothing"
        return "%s! Selected: %s" % (sorvex.settings.get("greeting", "Hello"), names)

While a command runs it may ask Sorvex for things (ask, confirm, form, panel_state, write_file,
...) and tell it things (notify, progress, log). Those calls block until Sorvex answers and raise
HostError when it refuses. Commands run on worker threads, several at a time when the plugin's
"maxConcurrency" allows it. print() goes to Sorvex's log, never into the protocol.
"""

import threading

__all__ = [
    "Cancelled", "Context", "Entry", "HostError", "Panel", "PluginError",
    "ask", "call", "command", "confirm", "form", "get_settings", "log", "message", "notify",
    "panel_state", "ping", "plugin", "progress", "send_notification", "settings", "write_file",
]

PROTOCOL = 1


class HostError(Exception):
    """Sorvex answered a host call with an error (or is not there to answer)."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    def __str__(self):
        return "%s (code %d)" % (self.message, self.code)


class PluginError(Exception):
    """Raise it in a command to fail with this message (and code) instead of a traceback."""

    def __init__(self, message, code=-32000):
        super().__init__(message)
        self.code = code
        self.message = message


class Cancelled(Exception):
    """The command was cancelled by Sorvex; raised by Context.check_cancelled()."""


class Entry:
    """One file as Sorvex describes it: path, name, is_dir, is_marked, kind, ext, size, modified."""

    __slots__ = ("path", "name", "is_dir", "is_marked", "kind", "ext", "size", "modified", "raw")

    def __init__(self, raw):
        raw = raw if isinstance(raw, dict) else {}
        self.raw = raw
        self.path = raw.get("path", "")
        self.name = raw.get("name", "")
        self.is_dir = bool(raw.get("is_dir", False))
        self.is_marked = bool(raw.get("is_marked", False))
        self.kind = raw.get("kind", "other")
        self.ext = raw.get("ext", "")
        self.size = raw.get("size")
        self.modified = raw.get("modified")

    def __repr__(self):
        return "Entry(%r)" % self.path

    def __fspath__(self):
        return self.path


class Panel:
    """One side of the file manager: side ("left" or "right"), cwd and is_virtual (inside an archive)."""

    __slots__ = ("side", "cwd", "is_virtual", "raw")

    def __init__(self, raw):
        raw = raw if isinstance(raw, dict) else {}
        self.raw = raw
        self.side = raw.get("side", "")
        self.cwd = raw.get("cwd", "")
        self.is_virtual = bool(raw.get("is_virtual", False))

    def __repr__(self):
        return "Panel(%r, %r)" % (self.side, self.cwd)


class Context:
    """What a command is run with."""

    def __init__(self, params, cancelled=None):
        panels = params.get("panels") if isinstance(params.get("panels"), dict) else {}
        selection = params.get("selection") if isinstance(params.get("selection"), list) else []
        self.command = params.get("command", "")
        self.id = params.get("id", "")
        self.trigger = params.get("trigger", "")
        self.selection = [Entry(item) for item in selection]
        cursor = params.get("cursor")
        self.cursor = Entry(cursor) if isinstance(cursor, dict) else None
        self.active = Panel(panels.get("active"))
        self.other = Panel(panels.get("other"))
        self.settings = params.get("settings") if isinstance(params.get("settings"), dict) else {}
        self.params = params
        self._cancelled = cancelled or threading.Event()

    @property
    def cancelled(self):
        return self._cancelled.is_set()

    def check_cancelled(self):
        if self._cancelled.is_set():
            raise Cancelled("Cancelled")

    def progress(self, fraction=None, detail=""):
        progress(fraction, detail)


# The settings of the plugin as Sorvex gives them (the defaults of plugin.json's settings form
# until the user changes them). The same dict object for the whole run: it is updated in place.
settings = {}

# {"id", "name", "version", "folder"} of the running plugin, filled when Sorvex initializes it.
plugin = {}

_commands = {}
_transport = None


def command(command_id):
    """Declares the function as the handler of the plugin.json command with this id."""
    if not isinstance(command_id, str) or not command_id:
        raise ValueError("sorvex.command needs the command's id as a text")

    def register(function):
        if command_id in _commands and _commands[command_id] is not function:
            raise ValueError('@sorvex.command("%s") is declared twice' % command_id)
        _commands[command_id] = function
        return function

    return register


def _host():
    if _transport is None:
        raise HostError(-32099, "not running inside Sorvex")
    return _transport


def call(method, params=None, timeout=None):
    """Calls a host method and returns its result; raises HostError when Sorvex refuses."""
    return _host().request(method, dict(params or {}), timeout)


def send_notification(method, params=None):
    """Tells Sorvex something without waiting for an answer."""
    _host().notify(method, dict(params or {}))


def ping():
    call("ping")


def notify(text):
    """Shows a short message (a toast)."""
    send_notification("ui.notify", {"text": str(text)})


def message(text):
    """Shows a message and waits until the user has read it."""
    call("ui.message", {"text": str(text)})


def confirm(text):
    """Asks a yes/no question; True when the user agrees."""
    result = call("ui.confirm", {"message": str(text)})
    return bool(isinstance(result, dict) and result.get("ok"))


def ask(prompt, default=""):
    """Asks for one line of text; the default when the user enters nothing."""
    result = call("ui.ask", {"prompt": str(prompt), "default": str(default)})
    value = result.get("value") if isinstance(result, dict) else None
    return value if isinstance(value, str) else default


def form(title, fields, values=None):
    """Shows a form (a list of field objects with "key", "label", "kind", "default", ...).

    Returns the entered values by key, or None when the user cancelled.
    """
    result = call("ui.form", {"title": str(title), "fields": list(fields), "values": dict(values or {})})
    if not isinstance(result, dict) or result.get("cancelled"):
        return None
    values = result.get("values")
    return values if isinstance(values, dict) else {}


def get_settings():
    """Asks Sorvex for the plugin's current settings (and keeps them in sorvex.settings)."""
    result = call("settings.get")
    current = result.get("settings") if isinstance(result, dict) else None
    if isinstance(current, dict):
        _replace_settings(current)
    return dict(settings)


def panel_state():
    """The active panel: {"side", "cwd", "entries": [...], "cursor"}."""
    return call("panel.state")


def write_file(path, text):
    """Asks Sorvex to write a text file (replaced atomically); returns {"path", ...}."""
    return call("files.write", {"path": str(path), "text": str(text)})


def progress(fraction=None, detail=""):
    """Reports progress: fraction from 0 to 1 (or None when unknown) and a short detail text."""
    params = {"detail": str(detail)}
    if fraction is not None:
        params["fraction"] = float(fraction)
    send_notification("job.update", params)


def log(text, level="info"):
    """Writes a line to Sorvex's plugin log."""
    send_notification("log", {"level": str(level), "message": str(text)})


def _replace_settings(values):
    settings.clear()
    settings.update(values)
