"""The Python bridge of the Sorvex command line.

Started as: python -I -u sorvex_bridge.py. Speaks newline-delimited JSON-RPC 2.0 with Sorvex on
private copies of standard input and output; descriptor 0 then reads /dev/null and descriptor 1
goes to standard error, so programs that user code starts can neither swallow a request nor split
a reply line. User code runs on the main thread, one run at a time, in one namespace that lives
until "reset". A reader thread answers "complete" and carries host replies while code runs.
print() and sys.stdout/sys.stderr become "output" notifications; what threads print between runs
comes with the next run. An exception ends its run, never the bridge. SIGINT interrupts the
running code (KeyboardInterrupt) and is ignored between runs. The host methods are called as
sorvex.panel.state(side="active") or sorvex.call("panel.state", side="active"); a refusal raises
sorvex.HostError with the host's message.
"""

import ast
import builtins
import importlib.util
import os
import queue
import re
import rlcompleter
import signal
import sys
import threading
import time
import traceback

# User code shares the builtins and every module with the bridge and may change or delete what it
# finds there (json.dumps, builtins.repr, os.write, ...): the bridge takes its own references first.
from builtins import (
    AttributeError, BaseException, Exception, KeyboardInterrupt, SyntaxError, SystemExit, TypeError,
    UnicodeEncodeError, ValueError, any, bool, compile, dict, eval, exec, getattr, int, isinstance, len,
    memoryview, open, range, repr, set, setattr, sorted, str, type,
)
from ast import Expr, Expression
from ast import parse as parse_code
from os import _exit, chdir, write
from os.path import abspath
from signal import SIG_IGN, SIGINT, default_int_handler
from signal import signal as set_signal
from threading import Event, Lock, RLock, Thread
from time import monotonic
from traceback import extract_tb, format_exception_only, format_list


def private_module(name):
    """A copy of a standard module of its own, which user code cannot reach to patch."""
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ENCODE = private_module("json.encoder").JSONEncoder(
    ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode
DECODE = private_module("json.decoder").JSONDecoder().decode
del private_module

HOST_METHODS = (
    "panel.state", "panel.cd", "panel.mark", "panel.refresh", "files.copy", "files.move", "files.trash",
    "files.rename", "files.open", "files.view", "archive.pack", "share", "ui.ask", "ui.notify",
)
BRIDGE_FILE = abspath(__file__)
CODE_FILE = "<sorvex>"
# What threads that outlive their run print before the next run, in characters; the rest is dropped.
LATE_OUTPUT_LIMIT = 1 << 16
# The text of an exception whose own text cannot be built, as Python's tracebacks write it.
UNPRINTABLE = "<exception str() failed>"


LONE_SURROGATES = re.compile("[\ud800-\udfff]")


def clean_text(text):
    """Text that survives JSON: each lone surrogate (an undecodable file name) becomes U+FFFD."""
    if type(text) is not str:
        # A subclass may override what is called on it here.
        text = str.__str__(text)
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return LONE_SURROGATES.sub("\ufffd", text)


class Channel:
    """The protocol stream: whole lines out under one lock, host replies matched by id."""

    def __init__(self, input_fd, output_fd):
        self._input = os.fdopen(input_fd, "rb", buffering=0)
        self._output = output_fd
        self._write_lock = Lock()
        self._state_lock = Lock()
        self._next_id = 1
        self._waiting = {}
        self._closed = False

    def send(self, message):
        data = (clean_text(ENCODE(message)) + "\n").encode("utf-8")
        with self._write_lock:
            view = memoryview(data)
            while view:
                written = write(self._output, view)
                view = view[written:]

    def reply(self, request_id, result):
        self.send({"jsonrpc": "2.0", "id": request_id, "result": result})

    def fail(self, request_id, code, message):
        self.send({"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def call(self, method, params):
        """Asks Sorvex and waits for its answer; raises HostError on a refusal."""
        event = Event()
        slot = {}
        with self._state_lock:
            if self._closed:
                raise HostError("Sorvex is gone")
            request_id = self._next_id
            self._next_id += 1
            self._waiting[request_id] = (event, slot)
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        event.wait()
        if "error" in slot:
            raise HostError(slot["error"])
        return slot.get("result")

    def answered(self, message):
        with self._state_lock:
            waiter = self._waiting.pop(message.get("id"), None)
        if waiter is None:
            return
        event, slot = waiter
        error = message.get("error")
        if isinstance(error, dict):
            text = error.get("message")
            slot["error"] = text if isinstance(text, str) else "error"
        else:
            slot["result"] = message.get("result")
        event.set()

    def close(self):
        with self._state_lock:
            self._closed = True
            waiting, self._waiting = self._waiting, {}
        for event, slot in waiting.values():
            slot["error"] = "Sorvex is gone"
            event.set()

    def lines(self):
        pending = b""
        while True:
            chunk = self._input.read(65536)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip():
                    yield line


class HostError(Exception):
    """Sorvex refused a host call; the message is the host's own."""


class Host:
    """sorvex.panel.state(...), sorvex.files.copy(...), ...: the host methods by name."""

    def __init__(self, channel, prefix=""):
        self._channel = channel
        self._prefix = prefix
        self.HostError = HostError

    def call(self, method, **params):
        return self._channel.call(str(method), params)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        full = self._prefix + name
        if full in HOST_METHODS:
            return lambda **params: self.call(full, **params)
        if any(method.startswith(full + ".") for method in HOST_METHODS):
            return Host(self._channel, full + ".")
        raise AttributeError(name)

    def __dir__(self):
        names = {method[len(self._prefix):].split(".")[0] for method in HOST_METHODS if method.startswith(self._prefix)}
        return sorted(names | ({"call", "HostError"} if not self._prefix else set()))


class Output:
    """Where printed text goes: "output" notifications while a run is in progress; between runs
    (threads that outlive their run) it waits for the next run, up to LATE_OUTPUT_LIMIT."""

    def __init__(self, channel):
        self._channel = channel
        self._lock = RLock()
        self._open = False
        self._late = []
        self._late_size = 0

    def write(self, text, stream):
        with self._lock:
            if self._open:
                self._channel.notify("output", {"text": clean_text(text), "stream": stream})
            elif self._late_size < LATE_OUTPUT_LIMIT:
                text = text[:LATE_OUTPUT_LIMIT - self._late_size]
                self._late_size += len(text)
                if self._late and self._late[-1][1] == stream:
                    self._late[-1][0].append(text)
                else:
                    self._late.append(([text], stream))

    def open(self):
        with self._lock:
            self._open = True
            late, self._late, self._late_size = self._late, [], 0
            for pieces, stream in late:
                self.write("".join(pieces), stream)

    def close(self):
        with self._lock:
            self._open = False


class OutputStream:
    """sys.stdout or sys.stderr of user code. Installed once and never replaced while threads may
    print: print() holds the stream object without a reference of its own."""

    def __init__(self, output, stream):
        self._output = output
        self._stream = stream
        self.encoding = "utf-8"
        self.errors = "replace"

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        if text:
            self._output.write(text, self._stream)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        pass

    def isatty(self):
        return False

    def writable(self):
        return True

    def readable(self):
        return False


class Bridge:
    def __init__(self, channel):
        self.channel = channel
        self.host = Host(channel)
        self.output = Output(channel)
        self.streams = {"stdout": OutputStream(self.output, "stdout"), "stderr": OutputStream(self.output, "stderr")}
        # Streams that user code put in sys and the bridge took back: kept alive for the reason above.
        self.displaced = []
        self.namespace = {}
        self.runs = queue.Queue()
        self.reset()

    def reset(self):
        self.namespace.clear()
        self.namespace.update({"__name__": "__main__", "__builtins__": builtins, "sorvex": self.host})

    def claim_streams(self):
        for name, stream in self.streams.items():
            current = getattr(sys, name, None)
            if current is not stream:
                self.displaced.append(current)
                setattr(sys, name, stream)

    # -- The reader thread

    def read(self):
        try:
            for line in self.channel.lines():
                try:
                    message = DECODE(line.decode("utf-8", "surrogatepass"))
                except ValueError:
                    continue
                if isinstance(message, dict):
                    try:
                        self.handle(message)
                    except Exception:
                        # One request that cannot be answered leaves the others alone.
                        pass
        finally:
            self.channel.close()
            self.runs.put(None)

    def handle(self, message):
        method = message.get("method")
        request_id = message.get("id")
        if not isinstance(method, str):
            if request_id is not None:
                self.channel.answered(message)
            return
        params = message.get("params")
        if not isinstance(params, dict):
            params = {}
        if method == "exec" and request_id is not None:
            self.runs.put((request_id, params))
        elif method == "complete" and request_id is not None:
            self.channel.reply(request_id, self.complete(params))
        elif method == "reset" and request_id is not None:
            self.reset()
            self.channel.reply(request_id, {})
        elif method == "shutdown":
            self.runs.put(None)
        elif request_id is not None:
            self.channel.fail(request_id, -32601, "Method not found: " + method)

    def complete(self, params):
        text = params.get("text")
        cursor = params.get("cursor")
        if not isinstance(text, str):
            text = ""
        if not isinstance(cursor, int) or isinstance(cursor, bool) or cursor < 0 or cursor > len(text):
            cursor = len(text)
        start = cursor
        while start > 0 and (text[start - 1].isidentifier() or text[start - 1].isdigit() or text[start - 1] in "._"):
            start -= 1
        word = text[start:cursor]
        matches = []
        try:
            completer = rlcompleter.Completer(dict(self.namespace))
            for state in range(1000):
                match = completer.complete(word, state)
                if match is None:
                    break
                if isinstance(match, str) and match not in matches:
                    matches.append(match)
        except BaseException:
            # User objects answer attribute look-ups here; whatever they raise ends only the list.
            pass
        return {"start": start, "matches": matches}

    # -- The main thread

    def serve(self):
        reader = Thread(target=self.read, name="sorvex-bridge-reader", daemon=True)
        reader.start()
        while True:
            try:
                run = self.runs.get()
                if run is None:
                    return
                request_id, params = run
                try:
                    answer = self.execute(params)
                except BaseException as error:
                    # Whatever user code leaves behind ends the run, never the session.
                    answer = {"exception": describe(error), "duration": 0.0}
                self.channel.reply(request_id, answer)
            except KeyboardInterrupt:
                # A late interrupt that missed its run.
                continue

    def execute(self, params):
        code = params.get("code")
        mode = params.get("mode")
        cwd = params.get("cwd")
        if not isinstance(code, str):
            code = ""
        self.claim_streams()
        self.output.open()
        started = monotonic()
        answer = {}
        try:
            set_signal(SIGINT, default_int_handler)
            try:
                if isinstance(cwd, str):
                    chdir(cwd)
                value = self.run(code, mode == "single")
                if value is not None:
                    answer["result"] = clean_text(repr(value))
            finally:
                set_signal(SIGINT, SIG_IGN)
        except BaseException as error:
            if not (isinstance(error, SystemExit) and is_clean_exit(error.code)):
                answer["exception"] = describe(error)
        finally:
            self.output.close()
            self.claim_streams()
        answer["duration"] = monotonic() - started
        return answer

    def run(self, code, single):
        """Runs the code; in single mode the value of a final expression is returned."""
        tree = parse_code(code, CODE_FILE, "exec")
        last = None
        if single and tree.body and isinstance(tree.body[-1], Expr):
            last = Expression(tree.body.pop().value)
        exec(compile(tree, CODE_FILE, "exec"), self.namespace)
        if last is None:
            return None
        value = eval(compile(last, CODE_FILE, "eval"), self.namespace)
        if value is not None:
            self.namespace["_"] = value
        return value


def is_clean_exit(code):
    """sys.exit(), sys.exit(None) and sys.exit(0) end a run without an exception."""
    return code is None or (isinstance(code, int) and not int.__bool__(code))


def describe(error):
    """The "exception" of a run's answer. Building its text runs user code (__str__, __repr__,
    what format_exception_only calls), so whatever fails there gives a text of last resort."""
    try:
        name = clean_text(type(error).__name__)
    except BaseException:
        name = "Exception"
    try:
        return describe_fully(error, name)
    except BaseException:
        message = message_of(error)
        return {"type": name, "message": message, "traceback": [name + ": " + message + "\n"]}


def message_of(error):
    try:
        return clean_text(str(error) if not isinstance(error, SyntaxError) else (error.msg or ""))
    except BaseException:
        return UNPRINTABLE


def describe_fully(error, name):
    frames = [frame for frame in extract_tb(error.__traceback__) if abspath(frame.filename) != BRIDGE_FILE]
    lines = []
    if frames:
        lines.append("Traceback (most recent call last):\n")
        lines.extend(format_list(frames))
    lines.extend(format_exception_only(type(error), error))
    line = None
    for frame in frames:
        if frame.filename == CODE_FILE:
            line = frame.lineno
    if isinstance(error, SyntaxError) and error.filename == CODE_FILE and isinstance(error.lineno, int):
        line = error.lineno
    result = {"type": name, "message": message_of(error), "traceback": [clean_text(text) for text in lines]}
    if isinstance(line, int):
        result["line"] = line
    return result


def main():
    set_signal(SIGINT, SIG_IGN)
    protocol_in = os.dup(0)
    protocol_out = os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    sys.stdin = open(os.devnull, "r")
    Bridge(Channel(protocol_in, protocol_out)).serve()
    _exit(0)


if __name__ == "__main__":
    main()
