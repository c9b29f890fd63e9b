"""Each test of the suite runs its programs on a processor of its own.

Every program under test binds itself to the first processor it may run on.
Tests that run side by side would all share that one processor and slow each
other down; so the build gives each test a slot (INSNBENCH_TEST_SLOT, round
robin), and a test script that calls pin() at start runs itself, and with it
every program it starts, on the slot's processor among those this process may
use. Without a slot nothing changes."""

import os


def allowed_processors():
    return sorted(os.sched_getaffinity(0))


def processor_of_slot(slot):
    allowed = allowed_processors()
    return allowed[slot % len(allowed)]


def pin():
    slot = os.environ.get("INSNBENCH_TEST_SLOT")
    if slot is None:
        return
    os.sched_setaffinity(0, {processor_of_slot(int(slot))})
