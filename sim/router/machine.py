"""The emulated router: the router (armhf) build of the daemon on an emulated
32-bit ARM machine (qemu-system-arm, `virt` board) with the image of
image.py, driven through the same interface as the host's sandbox, so the
same scenarios and tests run against it.

    with EmulatedRouter(build_arm_dir) as box:
        box.settings("MOD_TAVRIN_MODE=3\\n")
        box.start()
        ...

Each instance is a machine of its own, as a boot leaves it (resumed from
the state of one that booted, see _open), so every run starts from a fresh
router. The harness stays on the host and talks to the guest's process 1
(BusyBox ash, see init) over a virtio serial port: one shell command a
line. What differs from the sandbox:
  - "/dev/gpio" is a kernel driver (driver/tavrin_gpio.c), as on the
    device, and nothing is preloaded into the daemon: the pins, the
    device's presence and failing reads are the driver's parameters, and
    every open, LED write and pin read comes from its event log in debugfs,
    stamped by the guest's clock;
  - the system log is BusyBox's syslogd (as on the router), which writes
    /var/log/messages; a query first logs a mark and waits for it in the
    file, so every message the daemon sent before is in the answer;
  - a process started under another name (argv0) is started through a
    symbolic link of that name: BusyBox's ash has no `exec -a`.
"""
import hashlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import image
import iterations
from sandbox import DAEMON_PATH, PATH, LogMessage, Sandbox, parse_gpio_log

GUEST_TOOLS = "/opt/sim"
DRIVER = "/sys/module/tavrin_gpio/parameters"
# The daemon's pids cgroup, for tests that make its forks fail.
PIDS_GROUP = "/sys/fs/cgroup/daemon"
DRIVER_EVENTS = "/sys/kernel/debug/tavrin_gpio/events"
# The kernel's trace of the daemon's forks (each evaluation that runs a
# tool begins with one) and of its exit, on the clock of the driver's
# stamps: what the guest's kernel saw, however late the harness looks.
TRACE = "/sys/kernel/debug/tracing"
TRACE_EVENTS = {"sched_process_fork": "parent_pid", "sched_process_exit": "pid"}
TRACE_RE = re.compile(r"\s(\d+)\.(\d{6}): (sched_process_fork|sched_process_exit): comm=.*? pid=(\d+)")
# The driver's mask bit of each pin whose reads are to fail.
PIN_BITS = {"out0": 1, "bin0": 2, "bin1": 4, "out1": 8}
SYSLOG_RE = re.compile(r"^(\w{3} [ \d]\d \d\d:\d\d:\d\d) \S+ (\w+)\.(\w+) (.*)$")
FACILITIES = {"kern": 0, "user": 1, "daemon": 3, "auth": 4, "syslog": 5, "local0": 16}
LEVELS = {"emerg": 0, "alert": 1, "crit": 2, "err": 3, "warn": 4, "notice": 5, "info": 6, "debug": 7}


def join_pids_group(maximum, pid):
    """The guest command that limits the pids group to `maximum` tasks and
    moves `pid` into it ("0": the shell that writes it)."""
    return (f"mkdir -p {PIDS_GROUP} && echo {maximum} > {PIDS_GROUP}/pids.max && "
            f"echo {pid} > {PIDS_GROUP}/cgroup.procs")


def unavailable(build_dir=None):
    """Why the router cannot be emulated here, or None. Where the stage must
    run (TAVRIN_REQUIRE_EMULATION=1), the reason is raised instead."""
    build_dir = build_dir or os.environ.get("TAVRIN_BUILD", "")
    why = None
    if shutil.which("qemu-system-arm") is None:
        why = "qemu-system-arm is not installed"
    elif not os.path.exists(os.path.join(build_dir, "router", "base.cpio")):
        why = f"no router image in {build_dir}/router (see the router.image test)"
    if why and os.environ.get("TAVRIN_REQUIRE_EMULATION") == "1":
        raise RuntimeError(f"the emulated router must run here, but {why}")
    return why


def lacks(scenario, build_dir=None):
    """What a scenario needs that the emulated router does not carry (the
    peer programs of each kind it runs), or None."""
    build_dir = build_dir or os.environ.get("TAVRIN_BUILD", "")
    kinds = scenario.get("setup", {}).get("peers", {})
    if not kinds:
        return None
    if not os.path.exists(os.path.join(build_dir, "router", "peers.cpio")):
        return "the emulated router image carries no peer programs"
    carried = peer_versions(scenario, build_dir)
    missing = [kind for kind in kinds
               if not all(any(package.startswith(prefix) for package in carried) for prefix in PEER_PACKAGES[kind])]
    return f"the emulated router image carries no {', '.join(missing)} programs" if missing else None


# The packages of each kind of peer (see peers.py).
PEER_PACKAGES = {"ipsec": ("strongswan", "libstrongswan", "libcharon"), "openvpn": ("openvpn", "openssl"),
                 "wifi": ("hostapd", "wpasupplicant")}


def peer_versions(scenario, build_dir=None):
    """{package: version} of the peer programs a scenario runs, as the
    router image carries them."""
    build_dir = build_dir or os.environ.get("TAVRIN_BUILD", "")
    prefixes = tuple(p for name in scenario.get("setup", {}).get("peers", {}) for p in PEER_PACKAGES[name])
    try:
        with open(os.path.join(build_dir, "router", "peers.versions")) as f:
            found = dict(line.split(None, 1) for line in f.read().splitlines() if " " in line)
    except OSError:
        return {}
    return {package: version for package, version in found.items() if package.startswith(prefixes)}


def for_scenario(scenario):
    """The machine class to run `scenario` on: with the peer programs when
    it needs them (they make a larger image, slower to boot)."""
    if not scenario.get("setup", {}).get("peers"):
        return EmulatedRouter

    class WithPeers(EmulatedRouter):
        PEERS = True
    return WithPeers


def printf_format(text):
    """A quoted printf format that prints `text` (bytes as latin-1) as is."""
    out = []
    for ch in text:
        if ch == "%":
            out.append("%%")
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "'":
            out.append("\\047")
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append(f"\\{ord(ch):03o}")
    return "'" + "".join(out) + "'"


class EmulatedRouter(Sandbox):
    # A boot takes a few seconds; more on a loaded machine.
    BOOT_TIMEOUT = 120
    # Whether the machine carries the peer programs (peers.cpio).
    PEERS = False
    # How the daemon's timing is judged here (see iterations.Timing): as on
    # the host, but an iteration at least 30 ms after a blink (a fork and
    # exec costs 20 to 90 ms under emulation). Where the daemon runs tools
    # (modes 11 to 16), the kernel's trace of its forks shows when each
    # evaluation began (evaluation_starts), so the sleep itself is judged,
    # whatever the tools take.
    TIMING = iterations.Timing("router", (0.03,) * 4 + (0.5,) * 12, after_blink_min=0.03)

    def __init__(self, build_dir=None, dev_null=True, files=None):
        """`files`: {guest path: host file} to add to the image (test
        programs and the like)."""
        super().__init__(build_dir, dev_null, files)
        self.image = os.path.join(self.build_dir, "router")
        self.qemu = None
        self.conn = None
        self.guest_t0 = None
        self.wall_t0 = None
        self._marks = 0
        self._final_log = None
        self._final_trace = None
        self._mon = None
        self._line = threading.Lock()

    # ---- the machine -----------------------------------------------------
    # A boot costs some 5 s of CPU under emulation, and the tests start a
    # machine for nearly every case: the first machine of an image (the
    # kernel, the base and peer archives, this build's daemon and helpers)
    # saves its state once it is ready (qemu's migration to a file), and
    # every later machine of that image resumes from it, as a boot leaves
    # it, in half a second. A machine with files of its own boots.
    def _open(self):
        self.work = tempfile.mkdtemp(prefix="tavrin-router-", dir=os.environ.get("TAVRIN_SIM_BASE", "/var/tmp"))
        self.daemon_path = self.daemon_binary = DAEMON_PATH
        self.traffic_bin = f"{GUEST_TOOLS}/traffic"
        self.holder_bin = f"{GUEST_TOOLS}/holder"
        self.kernel_as_bin = f"{GUEST_TOOLS}/kernel_as"
        initrd = os.path.join(self.work, "initrd")
        image_digest = self._write_initrd(initrd)
        state = None if self.files else self._state_path(initrd, image_digest)
        if state and not os.path.exists(state):
            self._boot(initrd)
            self._save(state)
        if state and self._resume(initrd, state):
            return self
        self._boot(initrd)
        return self

    def _state_path(self, initrd, image_digest):
        """Where the state of a ready machine of this image (and qemu's
        command) is kept."""
        digest = hashlib.sha256(" ".join(self._qemu_args(initrd, "")).replace(self.work, "").encode())
        digest.update(image_digest)
        return os.path.join(self.image, "states", digest.hexdigest()[:24] + ".state")

    def _boot(self, initrd):
        self._close_qemu()
        sock = os.path.join(self.work, "agent.sock")
        self.qemu = self._start_qemu(initrd, sock)
        self.conn = self._connect(sock, time.monotonic() + 10)
        self._buffer = b""
        if self._read_until(b"ready\n", self.BOOT_TIMEOUT) is None:
            raise RuntimeError(f"the router did not boot: {self._file('console.log')[-3000:]}")
        self.gpio_present(True)
        # Nothing is traced until a daemon starts (see start).
        status, out = self.run(f"echo mono > {TRACE}/trace_clock && " + " && ".join(
            f"echo '{field} == 0' > {TRACE}/events/sched/{event}/filter && echo 1 > {TRACE}/events/sched/{event}/enable"
            for event, field in TRACE_EVENTS.items()))
        if status != 0:
            raise RuntimeError(f"the router's kernel trace cannot be set up: {out}")

    def _save(self, state):
        """Saves the ready machine's state at `state` (made whole at another
        name first: a machine beside this one may be reading it)."""
        os.makedirs(os.path.dirname(state), exist_ok=True)
        part = f"{state}.{os.getpid()}"
        self._monitor("stop")
        self._monitor(f"migrate exec:cat>{part}")
        deadline = time.monotonic() + 60
        while "Migration status: completed" not in self._monitor("info migrate"):
            if time.monotonic() > deadline:
                raise RuntimeError("the router's state was not saved in 60 s")
            time.sleep(0.1)
        os.replace(part, state)

    def _resume(self, initrd, state):
        """Starts a machine from a saved state; False where it cannot (the
        state is then removed, and the machine boots)."""
        self._close_qemu()
        sock = os.path.join(self.work, "agent.sock")
        self.qemu = self._start_qemu(initrd, sock, incoming=state)
        try:
            self.conn = self._connect(sock, time.monotonic() + 10)
            self._buffer = b""
            deadline = time.monotonic() + 60
            while "inmigrate" in self._monitor("info status"):
                if time.monotonic() > deadline or self.qemu.poll() is not None:
                    raise RuntimeError("the saved state did not load")
                time.sleep(0.05)
            self._monitor("cont")
            # Its clocks: the monotonic one goes on from the save (the
            # harness reads it); the wall clock is set to now.
            self.run(f"date -u -s '{time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime())}' >/dev/null")
            return True
        except (OSError, RuntimeError) as e:
            print(f"router: resuming from {state} failed ({e}); booting", file=sys.stderr)
            try:
                os.unlink(state)
            except OSError:
                pass
            return False

    def _monitor(self, command):
        """One command to qemu's human monitor; what it printed."""
        if self._mon is None:
            self._mon = self._connect(os.path.join(self.work, "monitor.sock"), time.monotonic() + 10)
            self._mon.settimeout(30)
            self._mon_until_prompt()
        self._mon.sendall(command.encode() + b"\n")
        return self._mon_until_prompt()

    def _mon_until_prompt(self):
        out = b""
        while not out.endswith(b"(qemu) "):
            data = self._mon.recv(65536)
            if not data:
                raise RuntimeError("qemu's monitor closed")
            out += data
        return out.decode("latin-1")

    def _close_qemu(self):
        for conn in (self.conn, self._mon):
            if conn is not None:
                conn.close()
        self.conn = self._mon = None
        if self.qemu is not None:
            self.qemu.kill()
            self.qemu.wait()
            self.qemu = None

    def _qemu_args(self, initrd, sock):
        return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-no-reboot", "-nic", "none",
                "-display", "none", "-serial", f"file:{self.work}/console.log",
                "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", initrd,
                "-append", "console=ttyAMA0 quiet loglevel=0 cryptomgr.notests panic=-1",
                "-device", "virtio-serial-device",
                "-chardev", f"socket,id=agent,path={sock},server=on,wait=off",
                "-device", "virtserialport,chardev=agent,name=agent"]

    def _start_qemu(self, initrd, sock, incoming=None):
        args = self._qemu_args(initrd, sock) + ["-monitor", f"unix:{self.work}/monitor.sock,server=on,wait=off"]
        if incoming:
            args += ["-incoming", f"exec:cat {shlex.quote(incoming)}"]
        with open(os.path.join(self.work, "qemu.err"), "a") as err:
            return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def _connect(self, sock, deadline):
        """Connect to qemu's agent socket. The socket's path appears when
        qemu binds it, a moment before it listens: a connect in between is
        refused, so try again until the deadline."""
        while True:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                conn.connect(sock)
                return conn
            except (FileNotFoundError, ConnectionRefusedError):
                conn.close()
            if time.monotonic() > deadline or self.qemu.poll() is not None:
                raise RuntimeError(f"qemu did not start: {self._file('qemu.err')}")
            time.sleep(0.02)

    def _write_initrd(self, initrd):
        """The base image, then an archive with this build's daemon and
        helpers (the kernel unpacks both). Returns a digest of what the
        machine is made of: the kernel, the archives, each file by its path
        in the machine."""
        extra = os.path.join(self.work, "extra")
        files = {
            # The router build's daemon, or another build of it for the
            # router (TAVRIN_ROUTER_DAEMON: the static musl build).
            DAEMON_PATH: os.environ.get("TAVRIN_ROUTER_DAEMON") or os.path.join(self.build_dir, "tavrind"),
            f"{GUEST_TOOLS}/traffic": os.path.join(self.build_dir, "sim", "traffic"),
            f"{GUEST_TOOLS}/holder": os.path.join(self.build_dir, "sim", "holder"),
            f"{GUEST_TOOLS}/kernel_as": os.path.join(self.build_dir, "sim", "kernel_as"),
            f"{GUEST_TOOLS}/signal_at": os.path.join(self.build_dir, "sim", "signal_at"),
            "/usr/bin/io": os.path.join(self.build_dir, "sim", "io_tool"),
        }
        files.update(self.files)
        digest = hashlib.sha256()
        for guest, host in sorted(files.items()):
            dest = os.path.join(extra, guest.lstrip("/"))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(host, dest)
            with open(dest, "rb") as f:
                digest.update(guest.encode() + b"\0" + hashlib.sha256(f.read()).digest())
        image.write_cpio(extra, os.path.join(self.work, "extra.cpio"))
        with open(initrd, "wb") as out:
            parts = ["vmlinuz", "base.cpio"] + (["peers.cpio"] if self.PEERS else [])
            for part in [os.path.join(self.image, p) for p in parts]:
                with open(part, "rb") as f:
                    data = f.read()
                digest.update(part.encode() + hashlib.sha256(data).digest())
                if not part.endswith("vmlinuz"):
                    out.write(data)
            with open(os.path.join(self.work, "extra.cpio"), "rb") as f:
                shutil.copyfileobj(f, out)
        return digest.digest()

    def _file(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.conn is not None and self.qemu.poll() is None:
            try:
                self._final_events = self.gpio_events()
                self._final_log = self._read_log()
                self._final_trace = self._trace()
            except (OSError, RuntimeError):
                pass
        self._close_qemu()
        if self.work and not os.environ.get("TAVRIN_SIM_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)
        return False

    # ---- the serial line -------------------------------------------------
    def _read_until(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if isinstance(pattern, bytes):
                at = self._buffer.find(pattern)
                if at >= 0:
                    out, self._buffer = self._buffer[:at], self._buffer[at + len(pattern):]
                    return out
            else:
                m = pattern.search(self._buffer)
                if m:
                    out, self._buffer = self._buffer[:m.start()], self._buffer[m.end():]
                    return out, m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.conn.settimeout(left)
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise RuntimeError("the router's serial line closed")
            self._buffer += data

    def run(self, command, timeout=60):
        """Runs one line of shell in the guest's process 1; returns (exit
        status, output). One request at a time (the demo draws from another
        thread)."""
        if "\n" in command:
            raise ValueError("one line at a time to the router's shell")
        with self._line:
            self.conn.sendall(command.encode() + b"\n")
            reply = self._read_until(re.compile(rb"\x1e(\d+)\n"), timeout)
        if reply is None:
            raise RuntimeError(f"the router did not answer {command[:200]!r}")
        out, m = reply
        return int(m.group(1)), out.decode("latin-1")

    def call(self, op, **kw):
        """The sandbox agent's operations, done by the guest's shell."""
        if op == "write":
            # The shell's own printf writes it: no program to start, which
            # costs tens of milliseconds here.
            path = shlex.quote(kw["path"])
            folder = shlex.quote(os.path.dirname(kw["path"]))
            mode = kw.get("mode", "644")
            chmod = f" && chmod {mode} {path}.new" if mode != "644" else ""
            self.run(f"{{ [ -d {folder} ] || mkdir -p {folder}; }} && "
                     f"printf {printf_format(kw['data'])} > {path}.new{chmod} && mv {path}.new {path}")
            return {}
        if op == "read":
            status, out = self.run(f"cat {shlex.quote(kw['path'])} 2>&-")
            return {"data": out} if status == 0 else {"error": "cannot read"}
        if op == "remove":
            self.run(f"rm -f {shlex.quote(kw['path'])}")
            return {}
        if op == "sh":
            # The line carries the command as a printf format: it may span
            # lines itself.
            status, out = self.run(f"ag_sh \"$(printf {printf_format(kw['cmd'])})\"",
                                   timeout=kw.get("timeout", 30) + 30)
            return {"status": status << 8, "out": out}
        if op == "spawn":
            return self._spawn(kw["argv"], kw.get("argv0"), kw.get("env"), kw.get("nofile"), kw.get("closed", ()))
        if op == "signal":
            status, out = self.run(f"{GUEST_TOOLS}/signal_at {int(kw['sig'])} {int(kw['pid'])}")
            return {"t": int(out.split()[-1])} if status == 0 else {"gone": True}
        if op == "wait":
            deadline = time.monotonic() + kw.get("timeout", 10)
            while True:
                # The shell may tell first how the job ended ("Killed").
                status = self.run(f"ag_wait {int(kw['pid'])}")[1].strip().splitlines()[-1]
                if status != "running":
                    return {"status": int(status)}
                if time.monotonic() > deadline:
                    return {"status": None}
                time.sleep(0.05)
        raise RuntimeError(f"the emulated router has no {op}")

    def _spawn(self, argv, argv0, env, nofile, closed=(), drop_null=False, pids_max=None, umask=None,
               traced=False):
        """Starts a background job of the guest's shell. ash gives every
        such job /dev/null as its input first, and fails it without one: a
        machine without /dev/null keeps it until the daemon starts, and the
        daemon's job removes it just before the daemon runs. `traced`: the
        kernel traces the job's forks and exit from then on (the daemon:
        the job's shell execs it)."""
        if not self.opts["dev_null"] and self.pid is not None:
            raise RuntimeError("without /dev/null the guest's shell cannot start a process once the daemon runs")
        program = argv[0]
        prefix = ""
        if argv0 and argv0 != program:
            # The process is started through a link named as asked.
            link = argv0 if argv0.startswith("/") else f"/run/.argv0/{len(argv0)}{os.getpid()}/{argv0}"
            prefix = f"mkdir -p $(dirname {shlex.quote(link)}) && ln -sf {shlex.quote(program)} {shlex.quote(link)} && "
            program = link
        env_args = " ".join(shlex.quote(f"{k}={v}") for k, v in (env or {"PATH": PATH}).items())
        limit = f"ulimit -n {int(nofile)}; " if nofile else ""
        limit += f"umask {umask:03o}; " if umask is not None else ""
        null = "/dev/null" if self.opts["dev_null"] else "/proc/self/cmdline"
        before_exec = ["rm /dev/null"] if drop_null else []
        if pids_max is not None:
            before_exec.append(join_pids_group(pids_max, 0))  # the job's shell, and so the daemon
        steps = "".join(f"{step} && " for step in before_exec)
        close = "".join(f" {fd}>&-" for fd in closed)
        line = (f"{prefix}t0=$(ag_now); ({limit}{steps}exec env -i {env_args} {shlex.quote(program)} "
                f"{' '.join(shlex.quote(a) for a in argv[1:])}{close}) <{null} >>/run/.spawn.out 2>&1 & "
                + (f"echo \"parent_pid == $!\" > {TRACE}/events/sched/sched_process_fork/filter; "
                   f"echo \"pid == $!\" > {TRACE}/events/sched/sched_process_exit/filter; " if traced else "")
                + "echo $! $t0 $(date +%s)")
        sent = time.monotonic_ns()
        status, out = self.run(line)
        received = time.monotonic_ns()
        # Without /dev/null, ash says first that it cannot give the
        # background job its default input (the job gets `null` instead).
        pid, guest_t0, wall = out.splitlines()[-1].split()
        return {"pid": int(pid), "t0": (sent + received) // 2, "guest_t0": int(guest_t0), "wall": int(wall)}

    # ---- the device's state and what it saw ------------------------------
    def start(self, argv0=DAEMON_PATH, env=None, nofile=None, pids_max=None, closed=(), kernel=None,
              ignore_sigchld=False):
        environment = {"PATH": PATH}  # nothing preloaded: /dev/gpio is the driver
        environment.update(env or {})
        argv, argv0 = self.launched(self.daemon_path, argv0, kernel, ignore_sigchld)
        reply = self._spawn(argv, argv0, environment, nofile, closed,
                            drop_null=not self.opts["dev_null"], pids_max=pids_max, umask=0, traced=True)
        self.pid, self.t0 = reply["pid"], reply["t0"]
        self.guest_t0, self.wall_t0 = reply["guest_t0"], reply["wall"]
        self.exit_status = None
        self.wait_filtered(kernel)
        return self.pid

    def since_start(self, ns):
        return (ns - self.guest_t0) / 1e9

    def _trace(self):
        """[(ns, event, pid)] of the kernel's trace: the forks of the
        daemons started here (pid: the parent's), and their exits."""
        if self._final_trace is not None:
            return self._final_trace
        text = self.read(f"{TRACE}/trace") or ""
        return [(int(sec) * 1000000000 + int(usec) * 1000, event, int(pid))
                for sec, usec, event, pid in TRACE_RE.findall(text)]

    def evaluation_starts(self):
        """When the daemon's evaluations began (seconds since its start): its
        pin reads reaching the driver, and its forks (an evaluation that
        runs a tool begins with one)."""
        forks = [self.since_start(ns) for ns, event, pid in self._trace()
                 if event == "sched_process_fork" and pid == self.pid]
        return sorted(super().evaluation_starts() + forks)

    def exited_time(self):
        """When the daemon started last exited (seconds since its start),
        as its kernel saw it, or None."""
        return next((self.since_start(ns) for ns, event, pid in self._trace()
                     if event == "sched_process_exit" and pid == self.pid), None)

    def mark(self):
        """Now on the guest's clock, which stamps the LED writes, in seconds
        since the daemon's start (see ag_now)."""
        return (int(self.run("ag_now")[1]) - self.guest_t0) / 1e9

    def device_env(self):
        return {}  # the driver is the device

    def gpio_present(self, present):
        self.run(f"echo {'Y' if present else 'N'} > {DRIVER}/present")

    def set_pin(self, name, level):
        """The pin's level, or "err": its reads fail."""
        fail = "|" if level == "err" else "& ~"
        value = "" if level == "err" else f"echo {int(level)} > {DRIVER}/{name} && "
        self.run(f"{value}echo $(( $(cat {DRIVER}/failing) {fail}{PIN_BITS[name]} )) > {DRIVER}/failing")

    def gpio_events(self):
        if self._final_events is not None:
            return self._final_events
        return parse_gpio_log(self.read(DRIVER_EVENTS) or "", self.guest_t0 or 0)

    def tun(self, name):
        self.sh(f"{self.traffic_bin} --make-tun {name} && ip link set {name} up")

    def veth_pair(self, name, peer):
        # BusyBox's ip takes no name for the peer: it is renamed after.
        self.sh(f"ip link add {name} type veth && "
                f"p=$(ip -o link | sed -n 's/^[0-9]*: \\([^:@]*\\)@{name}:.*/\\1/p') && "
                f"ip link set $p name {peer}")

    def pause_log(self):
        """Stops syslogd until resume_log(): the daemon's syslog() then
        blocks once /dev/log's queue is full."""
        self.run("kill -STOP $(cat /run/syslogd.pid)")

    def resume_log(self):
        self.run("kill -CONT $(cat /run/syslogd.pid)")

    def limit_forks(self, maximum):
        """Limits the daemon to `maximum` tasks ("max" lifts the limit): with 1
        every fork of the daemon fails."""
        self.run(join_pids_group(maximum, self.pid))

    def pids_cgroup(self):
        """Whether forks can be made to fail here (a pids cgroup)."""
        return self.run("grep -qw pids /sys/fs/cgroup/cgroup.subtree_control")[0] == 0

    def _remove_cgroup(self):
        pass

    def _read_log(self):
        """Every line syslogd wrote, once it has written all it was sent:
        a mark logged now comes after them on /dev/log."""
        self._marks += 1
        mark = f"tavrin-log-mark-{self._marks}"
        self.run(f"logger -t tavrin-harness {mark}")
        deadline = time.monotonic() + 10
        while True:
            text = self.read("/var/log/messages") or ""
            if mark in text or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    def _messages(self):
        """[(seconds since start, LogMessage)] of the log, without marks and
        kernel lines. syslogd stamps whole seconds of the wall clock."""
        text = self._final_log if self._final_log is not None else self._read_log()
        out = []
        for line in text.splitlines():
            m = SYSLOG_RE.match(line)
            if not m or m.group(4).startswith("tavrin-harness") or m.group(2) in ("kern", "syslog"):
                continue
            stamp, facility, level, rest = m.groups()
            priority = FACILITIES.get(facility, 1) * 8 + LEVELS.get(level, 6)
            clock = time.strptime(stamp[7:], "%H:%M:%S")
            since = (clock.tm_hour * 3600 + clock.tm_min * 60 + clock.tm_sec - (self.wall_t0 or 0) % 86400) % 86400
            out.append((float(since), LogMessage(f"<{priority}>{stamp} {rest}")))
        return out

    def log(self):
        return [m for _, m in self._messages()]

    def log_times(self):
        return self._messages()

    def stopped_time(self):
        """Seconds since the start at which the daemon logged "stopped", or
        None if it did not. syslogd's stamps are whole seconds; "stopped" is
        the daemon's last act, so its exit, in the kernel's trace, times
        it."""
        logged = super().stopped_time()
        if logged is None:
            return None
        exited = self.exited_time()
        return logged if exited is None else exited

