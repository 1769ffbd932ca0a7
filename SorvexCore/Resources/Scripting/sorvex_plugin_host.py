"""Runs one Python plugin for Sorvex.

Started as: python -I -B -u sorvex_plugin_host.py --plugin-dir <folder> --entry <file>
--max-workers <n>. Speaks newline-delimited JSON-RPC 2.0 with Sorvex on standard input and
output: answers "initialize" (loading the entry file, whose @sorvex.command functions become the
plugin's commands), runs "commands/execute" on up to <n> worker threads, carries the plugin's host
calls and notifications, and ends on "shutdown" or when its input closes. The plugin's own output
(print) goes to standard error, so it never corrupts the protocol.
"""

import argparse
import ctypes
import importlib.machinery
import importlib.util
import json
import os
import queue
import signal
import sys
import threading
import traceback

MCP_PROTOCOL_VERSION = "2025-06-18"

PARSE_ERROR = -32700
METHOD_NOT_FOUND = -32601
INTERNAL_ERROR = -32603
SERVER_ERROR = -32000
CANCELLED = -32800
STOPPED = -32099


def log(text):
    sys.stderr.write("sorvex plugin host: %s\n" % text)
    sys.stderr.flush()


class Transport:
    """The protocol stream: writes whole lines under one lock and matches answers to host calls."""

    def __init__(self, output):
        self._output = output
        self._write_lock = threading.Lock()
        self._state_lock = threading.Lock()
        self._next_id = 1
        self._pending = {}
        self._closed = False

    def send(self, message):
        try:
            line = json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        except (TypeError, ValueError) as error:
            if "id" in message and "method" not in message:
                message = {"jsonrpc": "2.0", "id": message["id"],
                           "error": {"code": INTERNAL_ERROR, "message": "the answer is not JSON: %s" % error}}
                line = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
            else:
                raise
        data = (line + "\n").encode("utf-8", "replace")
        with self._write_lock:
            try:
                self._output.write(data)
                self._output.flush()
            except (BrokenPipeError, OSError, ValueError):
                # Sorvex is gone: nobody is left to serve.
                os._exit(0)

    def answer(self, request_id, result):
        self.send({"jsonrpc": "2.0", "id": request_id, "result": result})

    def fail(self, request_id, code, text):
        self.send({"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": text}})

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request(self, method, params, timeout=None):
        import sorvex

        waiter = {"done": threading.Event()}
        with self._state_lock:
            if self._closed:
                raise sorvex.HostError(STOPPED, "Sorvex closed the connection")
            request_id = self._next_id
            self._next_id += 1
            self._pending[request_id] = waiter
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        if not waiter["done"].wait(timeout):
            with self._state_lock:
                self._pending.pop(request_id, None)
            raise sorvex.HostError(-32001, "Sorvex did not answer %s within %s s" % (method, timeout))
        if "error" in waiter:
            code, text = waiter["error"]
            raise sorvex.HostError(code, text)
        return waiter.get("result")

    def settle(self, message):
        request_id = message.get("id")
        if isinstance(request_id, float) and request_id.is_integer():
            request_id = int(request_id)
        elif isinstance(request_id, str) and request_id.lstrip("-").isdigit():
            request_id = int(request_id)
        with self._state_lock:
            waiter = self._pending.pop(request_id, None) if isinstance(request_id, int) else None
        if waiter is None:
            return
        error = message.get("error")
        if isinstance(error, dict):
            code = error.get("code")
            text = error.get("message")
            waiter["error"] = (code if isinstance(code, int) else SERVER_ERROR,
                               text if isinstance(text, str) else "error")
        else:
            waiter["result"] = message.get("result")
        waiter["done"].set()

    def close(self):
        with self._state_lock:
            self._closed = True
            pending, self._pending = self._pending, {}
        for waiter in pending.values():
            waiter["error"] = (STOPPED, "Sorvex closed the connection")
            waiter["done"].set()


class Host:
    def __init__(self, plugin_dir, entry, max_workers, transport):
        self.plugin_dir = plugin_dir
        self.entry = entry
        self.transport = transport
        self.jobs = queue.Queue()
        self.load_lock = threading.Lock()
        self.loaded = False
        self.load_error = None
        self.running_lock = threading.Lock()
        self.running = {}      # request id -> (thread id, cancelled event)
        self.cancelled = set()  # ids cancelled before they started
        for number in range(max_workers):
            threading.Thread(target=self.work, name="sorvex-worker-%d" % (number + 1), daemon=True).start()

    # The entry file and its commands.

    def load(self):
        with self.load_lock:
            if self.loaded:
                return self.load_error
            self.loaded = True
            path = os.path.join(self.plugin_dir, self.entry)
            name = os.path.splitext(os.path.basename(self.entry))[0] or "plugin"
            folder = os.path.dirname(os.path.abspath(path))
            if folder not in sys.path:
                sys.path.insert(1, folder)
            try:
                loader = importlib.machinery.SourceFileLoader(name, path)
                spec = importlib.util.spec_from_file_location(name, path, loader=loader)
                module = importlib.util.module_from_spec(spec)
                sys.modules[name] = module
                loader.exec_module(module)
            except BaseException as error:  # a failing import must not end the host
                sys.modules.pop(name, None)
                traceback.print_exc()
                self.load_error = "%s failed to load: %s" % (self.entry, describe(error))
            return self.load_error

    # The requests of Sorvex.

    def handle(self, message):
        method = message["method"]
        params = message.get("params") if isinstance(message.get("params"), dict) else {}
        request_id = message["id"]
        if method in ("initialize", "commands/execute"):
            self.jobs.put((method, request_id, params))
        elif method == "ping":
            self.transport.answer(request_id, {})
        elif method == "shutdown":
            self.transport.answer(request_id, {})
            shut_down()
        else:
            self.transport.fail(request_id, METHOD_NOT_FOUND, "Method not found: %s" % method)

    def handle_notification(self, method, params):
        import sorvex

        if method in ("shutdown", "exit"):
            shut_down()
        elif method == "notifications/cancelled":
            self.cancel(params.get("requestId"))
        elif method == "settings/changed" and isinstance(params.get("settings"), dict):
            sorvex._replace_settings(params["settings"])

    def work(self):
        while True:
            method, request_id, params = self.jobs.get()
            try:
                if method == "initialize":
                    self.initialize(request_id, params)
                else:
                    self.execute(request_id, params)
            except BaseException as error:  # the worker must live on
                traceback.print_exc()
                self.transport.fail(request_id, INTERNAL_ERROR, describe(error))

    def initialize(self, request_id, params):
        import sorvex

        sorvex_info = member(member(member(params, "capabilities"), "experimental"), "sorvex")
        if isinstance(sorvex_info.get("settings"), dict):
            sorvex._replace_settings(sorvex_info["settings"])
        if isinstance(sorvex_info.get("plugin"), dict):
            sorvex.plugin.clear()
            sorvex.plugin.update(sorvex_info["plugin"])
        problem = self.load()
        if problem:
            self.transport.fail(request_id, INTERNAL_ERROR, problem)
            return
        version = params.get("protocolVersion")
        self.transport.answer(request_id, {
            "protocolVersion": version if isinstance(version, str) else MCP_PROTOCOL_VERSION,
            "capabilities": {"experimental": {"sorvex": {"protocol": sorvex.PROTOCOL,
                                                         "commands": sorted(sorvex._commands)}}},
            "serverInfo": {"name": "sorvex_plugin_host", "version": str(sorvex.PROTOCOL)},
        })

    def execute(self, request_id, params):
        import sorvex

        problem = self.load()
        if problem:
            self.transport.fail(request_id, INTERNAL_ERROR, problem)
            return
        if isinstance(params.get("settings"), dict):
            sorvex._replace_settings(params["settings"])
        command_id = params.get("command")
        handler = sorvex._commands.get(command_id) if isinstance(command_id, str) else None
        if handler is None:
            self.transport.fail(request_id, METHOD_NOT_FOUND,
                                'no @sorvex.command("%s") in %s' % (command_id, self.entry))
            return
        cancelled = threading.Event()
        key = request_key(request_id)
        with self.running_lock:
            if key in self.cancelled:
                self.cancelled.discard(key)
                cancelled.set()
            self.running[key] = (threading.get_ident(), cancelled)
        try:
            context = sorvex.Context(params, cancelled)
            if cancelled.is_set():
                raise sorvex.Cancelled("Cancelled")
            result = handler(context)
        except sorvex.Cancelled:
            self.transport.fail(request_id, CANCELLED, "Cancelled")
        except sorvex.PluginError as error:
            self.transport.fail(request_id, error.code if isinstance(error.code, int) else SERVER_ERROR,
                                error.message)
        except sorvex.HostError as error:
            self.transport.fail(request_id, error.code, error.message)
        except Exception as error:
            traceback.print_exc()
            self.transport.fail(request_id, SERVER_ERROR, describe(error))
        else:
            if isinstance(result, str):
                result = {"message": result}
            self.transport.answer(request_id, result)
        finally:
            with self.running_lock:
                self.running.pop(key, None)

    # Cancellation: a flag the command can look at, and on SIGINT (Sorvex's next step when a
    # cancelled command goes on) the exception Cancelled raised inside it.

    def cancel(self, request_id):
        key = request_key(request_id)
        with self.running_lock:
            running = self.running.get(key)
            if running is None:
                self.cancelled.add(key)
            else:
                running[1].set()

    def interrupt(self):
        import sorvex

        with self.running_lock:
            targets = [thread for thread, cancelled in self.running.values() if cancelled.is_set()]
        for thread in targets:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread), ctypes.py_object(sorvex.Cancelled))
        return bool(targets)


def member(value, key):
    """The object under the key, or an empty one."""
    found = value.get(key) if isinstance(value, dict) else None
    return found if isinstance(found, dict) else {}


def request_key(request_id):
    if isinstance(request_id, float) and request_id.is_integer():
        return int(request_id)
    return request_id if isinstance(request_id, (int, str)) else json.dumps(request_id, sort_keys=True)


def describe(error):
    text = str(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


def shut_down():
    try:
        sys.stderr.flush()
    finally:
        os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="Runs one Python plugin for Sorvex.")
    parser.add_argument("--plugin-dir", required=True)
    parser.add_argument("--entry", default="main.py")
    parser.add_argument("--max-workers", type=int, default=4)
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    plugin_dir = os.path.abspath(args.plugin_dir)
    # Isolated mode puts neither folder on the path: ours first, so that the plugin's files
    # cannot replace the sorvex module.
    sys.path[0:0] = [here, plugin_dir]

    import sorvex

    # The protocol keeps private copies of descriptors 0 and 1; those two then lead to /dev/null
    # and standard error, so that nothing the plugin or a program it starts reads or prints can
    # take a message or corrupt the stream.
    protocol_in = os.fdopen(os.dup(0), "rb")
    protocol_out = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    transport = Transport(protocol_out)
    sorvex._transport = transport
    host = Host(plugin_dir, args.entry, max(1, min(16, args.max_workers)), transport)

    def on_interrupt(signum, frame):
        if not host.interrupt():
            shut_down()

    signal.signal(signal.SIGINT, on_interrupt)

    for raw in protocol_in:
        raw = raw.rstrip(b"\r\n")
        if not raw.strip():
            continue
        try:
            message = json.loads(raw.decode("utf-8", "replace"))
        except ValueError:
            log("ignored a line that is not JSON")
            continue
        if not isinstance(message, dict):
            continue
        method = message.get("method")
        if isinstance(method, str):
            if message.get("id") is not None:
                host.handle(message)
            else:
                params = message.get("params")
                host.handle_notification(method, params if isinstance(params, dict) else {})
        elif "id" in message:
            transport.settle(message)
    transport.close()
    shut_down()


if __name__ == "__main__":
    main()
