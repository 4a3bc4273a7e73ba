"""The daemon's iterations, told apart from its LED writes alone, so that a
test judges what each iteration showed around a change, however long the
iterations took on a loaded or emulated machine.

Every iteration ends in one LED write followed by a sleep of one period, or
(modes 11 and 12, on traffic) in a blink: exactly eight writes 0,1,0,1,0,1,
0,1, each followed by the blink's 125 ms sleep, and no other sleep. A sleep
never ends early (only a stop signal cuts it short, and then nothing more
is written), so:
  - a steady write followed by another write less than a period later, or
    a blink followed by one less than its last step later, is no
    iteration of the daemon's: it is judged BROKEN, whatever it showed;
  - a blink is recognised only where an iteration begins, and only with
    every step between 120 ms and 500 ms (a late wake-up on a loaded or
    emulated machine, never an early one); anything else is steady writes,
    and so BROKEN where they come too fast. The one exception: the stop
    signal ends the blink's sleep under way (the blink goes on), so the
    last blink of a daemon that has ended may have one step cut short;
  - an iteration's evaluation began no earlier than the end of the one
    before it plus its sleep: `earliest`.
How the gaps between iterations are judged, so that load cannot fool the
judge: `Timing`, and timing_mismatch().
An iteration whose `earliest` is at or after the moment a change was
complete saw the change; one whose first write came before the change
began did not; those in between ran while the change was being made.
"""
import bisect
import os
import sys
from dataclasses import dataclass

BLINK = [0, 1] * 4
# A blink's steps: its 125 ms sleep, never less; how late a step may
# wake and still be told from steady writes is room for a busy machine
# (an emulator the host has descheduled), not a bound on the daemon: the
# quickest step of a run is (BLINK_QUICKEST).
BLINK_STEP = 0.125
BLINK_STEP_MIN, BLINK_STEP_MAX = 0.120, 0.500
# Clock stamps of two writes a sleep apart may differ by a little less.
STAMP_SLACK = 0.002
# The levels a test may expect of an iteration: 0, 1, BLINK_LEVEL (a
# blink), or ON (a link shown: steady on or a blink).
BLINK_LEVEL = "blink"
ON = "on"
BROKEN = "broken"


@dataclass
class Iteration:
    earliest: float  # no earlier than this did its evaluation begin
    first: float     # its first LED write
    last: float      # its last LED write
    level: object    # the level it wrote, BLINK_LEVEL, or BROKEN
    steps: tuple = ()  # a blink's steps, seconds between its writes

    def shows(self, expected):
        if expected == ON:
            return self.level in (1, BLINK_LEVEL)
        return self.level == expected


def period_of(mode):
    return 0.1 if 1 <= mode <= 4 else 1.0


def _blink_steps(writes, last=False):
    """Whether the writes [(t, level)] are (the start of) a blink: its
    levels in order, at its steps; `last`: the daemon's last writes, where
    the stop signal may have cut one step short."""
    steps = [b[0] - a[0] for a, b in zip(writes, writes[1:])]
    short = sum(1 for step in steps if step < BLINK_STEP_MIN)
    return ([level for _, level in writes] == BLINK[:len(writes)] and all(step <= BLINK_STEP_MAX for step in steps)
            and short <= (1 if last else 0))


def iterations(writes, mode, now=None):
    """The iterations of a daemon in `mode` from its LED writes
    [(seconds, level)], in order. `now`: the writes are those of a daemon
    still running at that time, which may be in the middle of a blink (not
    yet an iteration); None: of a daemon that has ended."""
    period = period_of(mode)
    blinks = mode in (11, 12)
    found = []
    earliest = 0.0
    i = 0
    while i < len(writes):
        rest = writes[i:i + 8]
        if blinks and len(rest) < 8 and now is not None and _blink_steps(rest) \
                and now - rest[-1][0] <= BLINK_STEP_MAX:
            break  # a blink being written
        if blinks and len(rest) == 8 and _blink_steps(rest, last=now is None and i + 8 == len(writes)):
            level = BLINK_LEVEL
            if i + 8 < len(writes) and writes[i + 8][0] - rest[-1][0] < BLINK_STEP - STAMP_SLACK:
                level = BROKEN  # no last step after it
            steps = tuple(b[0] - a[0] for a, b in zip(rest, rest[1:]))
            found.append(Iteration(earliest, rest[0][0], rest[-1][0], level, steps))
            earliest = rest[-1][0] + BLINK_STEP  # then the next evaluation
            i += 8
            continue
        t, level = writes[i]
        if i + 1 < len(writes) and writes[i + 1][0] - t < period - STAMP_SLACK:
            level = BROKEN  # no sleep of a whole period after it
        found.append(Iteration(earliest, t, t, level))
        earliest = t + period
        i += 1
    return found


def after(its, done, until=None):
    """The iterations that began once `done` was past and wrote before
    `until` (None: to the end)."""
    return [it for it in its if it.earliest >= done and (until is None or it.first < until)]


def before(its, began):
    """The iterations that had written before `began`."""
    return [it for it in its if it.first < began]


def during(its, began, done, until=None):
    """The iterations that ran while a change was made from `began` to
    `done`: they wrote after it began, but may have begun before it was
    done."""
    return [it for it in its if it.first >= began and it.earliest < done and (until is None or it.first < until)]


def mismatch(its, expected):
    """How `its` fail the levels `expected` (the first iteration shows
    expected[0], the second expected[1], ..., the last of them holds for
    every later one), or None. Too few iterations fail too."""
    if len(its) < len(expected):
        return f"{len(its)} iterations, expected at least {len(expected)}: {levels(its)}"
    for n, it in enumerate(its):
        want = expected[min(n, len(expected) - 1)]
        if not it.shows(want):
            return f"iteration {n + 1} shows {it.level}, expected {want}: {levels(its)} for {expected}"
    return None


def mismatch_after_change(its, began, done, until, expected, old=None, settling=None):
    """mismatch() for the iterations after a change made from `began` to
    `done`, until `until`, where `old` is the level shown before it (None:
    not known, as after a step that named none; then it is whatever the
    first of them shows, unless that one is BROKEN). The iterations that ran
    while it was being made may show the old level and then go on as
    `expected`, once: never back and forth. So where the change shows once
    only (a counter that moved: [1, 0]), one of them may be the one that
    shows it. `settling`: where a change shows bit by bit as it is made (a
    link coming up: ON), those may show the old level and then `settling`,
    once, and `expected` counts from the first iteration after it."""
    window = during(its, began, done, until)
    later = after(its, done, until)
    # A broken iteration cannot stand for the old level: it showed nothing.
    if old is None and window and window[0].level != BROKEN:
        old = window[0].level
    for k in range(len(window) + 1):
        if not all(it.shows(old) for it in window[:k]):
            break
        if settling is None:
            if mismatch(window[k:] + later, expected) is None:
                return None
        elif all(it.shows(settling) for it in window[k:]) and mismatch(later, expected) is None:
            return None
    wrong = mismatch(later, expected)
    return wrong or (f"while the change was made: {levels(window)}, "
                     f"before it {old}, after it {levels(later)} for {expected}"
                     + (f", {settling} while it was made" if settling is not None else ""))


@dataclass(frozen=True)
class Timing:
    """How the daemon's timing is judged on a machine. Load only delays: it
    makes a sleep end late and an evaluation take longer, never the other
    way, and it does not delay every iteration alike, while a slow fault (a
    longer period, a longer blink step) delays every one. So each gap is
    judged from below on every instance (a sleep never ends early: the
    judge of iterations and `after_blink_min`), from above only as a hang
    detector (`hang`: seconds), and its slowness by the quickest of a run:
    `quickest` (seconds, modes 1 to 16 in order), the most that the
    shortest time from the end of a sleep to the next evaluation (or,
    where it is not seen, to the next write) may take in a run. None of
    these is an idle figure: each lies between what a sound daemon needs
    at the least on a busy machine and what a slow fault adds (50 ms to a
    pin period, a second to a status period)."""
    machine: str
    quickest_by_mode: tuple
    after_blink_min: float
    hang: float = 20.0

    def quickest(self, mode):
        return self.quickest_by_mode[mode - 1]


# A blink's steps are judged by the quickest of a run too: within this of
# the 125 ms sleep (a 150 ms step fails).
BLINK_QUICKEST = 0.140
# The fewest gaps (or blink steps) whose quickest says anything: with fewer
# a loaded machine could delay them all.
ENOUGH = 3


def gaps(its, mode, starts=()):
    """(iteration, next iteration, sleep, late) for each iteration that
    follows one that is not broken: `sleep` is how long after the first
    one's last write the next evaluation began, where `starts` (stamps of
    the daemon's evaluations beginning: its forks) saw it begin, else None;
    `late` how long after the end of its sleep (a period, or a blink's
    last step) the next evaluation began, or where that was not seen, the
    next iteration wrote."""
    starts = sorted(starts)
    out = []
    for a, b in zip(its, its[1:]):
        if a.level == BROKEN:
            continue  # judged as broken already
        first = bisect.bisect_right(starts, a.last)  # the first start after the write
        began = starts[first] if first < len(starts) and starts[first] <= b.first else None
        sleep = None if began is None else began - a.last
        late = (b.first if began is None else began) - b.earliest
        out.append((a, b, sleep, late))
    return out


def _note_figures(found, its, timing, mode):
    """With TAVRIN_FIGURES set, appends to that file what the bounds rest
    on, one line each: the machine, the kind of figure ("late" after a
    sleep; "after-blink": from a blink's end to the next write, a query;
    "step": of a blink; "stop": from a stop signal to the daemon's end
    with a query hung), the mode, and its seconds. `summary` reads them."""
    if not os.environ.get("TAVRIN_FIGURES"):
        return
    lines = [f"{timing.machine} after-blink {mode} {b.first - b.earliest:.4f}\n" if a.level == BLINK_LEVEL
             else f"{timing.machine} late {mode} {late:.4f}\n" for a, b, _, late in found]
    lines += [f"{timing.machine} step {mode} {step:.4f}\n" for it in its for step in it.steps]
    note_figures(lines)


def note_figures(lines):
    """Appends figure lines to the file TAVRIN_FIGURES names, if any."""
    path = os.environ.get("TAVRIN_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write("".join(lines))


def summary(path):
    """The figures noted in `path`: per machine, kind and mode, the least
    and the most measured, and how many."""
    seen = {}
    with open(path) as f:
        for machine, kind, mode, value in (line.split() for line in f):
            seen.setdefault((machine, kind, int(mode)), []).append(float(value))
    for (machine, kind, mode), values in sorted(seen.items()):
        print(f"{machine} {kind} mode {mode}: least {min(values) * 1000:.1f} ms, "
              f"most {max(values) * 1000:.1f} ms, {len(values)} measured")


def lateness(its, mode, starts=()):
    """The most an evaluation began (or an iteration wrote) after the end
    of the sleep before it, in seconds (0 with no gap): what a busy machine
    adds, reported, not judged."""
    return max((late for _, _, _, late in gaps(its, mode, starts)), default=0.0)


def timing_mismatch(its, mode, timing, starts=()):
    """What of the daemon's timing fails, or None: an evaluation that began
    before its sleep was over (where `starts` sees it begin), a gap longer
    than a hang, an iteration sooner after a blink than a query takes (one
    blink after another is then no blink, but writes regrouped from shorter
    ones), and a run whose quickest gap (or blink step) is still longer
    than a sound daemon's: a sleep longer than its period."""
    found = gaps(its, mode, starts)
    _note_figures(found, its, timing, mode)
    for a, b, sleep, late in found:
        due = BLINK_STEP if a.level == BLINK_LEVEL else period_of(mode)
        if sleep is not None and sleep < due - STAMP_SLACK:
            return (f"the evaluation before the write at {b.first:.3f}s began {sleep * 1000:.1f} ms after the "
                    f"write before it, sooner than its sleep of {due * 1000:.0f} ms")
        if late > timing.hang:
            return (f"the iteration at {b.first:.3f}s began {late:.3f} s after the sleep before it ended: "
                    f"a hang (more than {timing.hang} s)")
        if a.level == BLINK_LEVEL and b.first - b.earliest < timing.after_blink_min:
            return (f"the iteration at {b.first:.3f}s began {(b.first - b.earliest) * 1000:.1f} ms after the "
                    f"blink before it ended, less than a query takes here ({timing.after_blink_min * 1000:.1f} ms)")
    # A period shows in the gaps after a steady write (a blink's last step,
    # with the others, below).
    periods = [late for a, _, _, late in found if a.level != BLINK_LEVEL]
    if len(periods) >= ENOUGH and min(periods) > timing.quickest(mode):
        return (f"even the quickest of {len(periods)} iterations began {min(periods) * 1000:.1f} ms after the "
                f"period before it ended, more than a sound daemon needs here at the least "
                f"({timing.quickest(mode) * 1000:.0f} ms): every sleep longer than its period")
    steps = [step for it in its for step in it.steps]
    if len(steps) >= ENOUGH and min(steps) > BLINK_QUICKEST:
        return (f"even the quickest of {len(steps)} blink steps took {min(steps) * 1000:.1f} ms, "
                f"more than its 125 ms sleep and a late wake-up ({BLINK_QUICKEST * 1000:.0f} ms)")
    return None


def broken(its):
    """The iterations that are no iteration of the daemon's (BROKEN), which
    no stretch of a run may hold, judged by a step or not."""
    return [it for it in its if it.level == BROKEN]


def levels(its):
    return [it.level for it in its]


if __name__ == "__main__":
    summary(sys.argv[1])
