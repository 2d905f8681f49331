"""Signal handling for long-running toolkit programs."""
import signal
import sys
import threading
import time

__all__ = ["enable_double_ctrl_c"]

DOUBLE_PRESS_WINDOW = 2.0


def enable_double_ctrl_c(window=DOUBLE_PRESS_WINDOW):
    """Make one Ctrl-C only warn; a second within `window` seconds interrupts.

    A job's children get the first SIGINT from the terminal themselves, so the runner
    survives a single press and reports what the job did with it.
    """
    if threading.current_thread() is not threading.main_thread():
        return
    last = [0.0]

    def handler(signum, frame):
        now = time.monotonic()
        if now - last[0] <= window:
            raise KeyboardInterrupt
        last[0] = now
        sys.stderr.write("\nPress Ctrl-C again within {:g} seconds to abort\n".format(window))

    signal.signal(signal.SIGINT, handler)
