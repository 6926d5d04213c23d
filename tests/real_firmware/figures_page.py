# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The blocks of a docs/ page that a test run writes: everything between "<!-- figures:NAME -->" and
"<!-- end figures:NAME -->" is the run's, the rest of the page a person's."""
import platform


def processor_name():
    """The machine's processor, for the line that says where a run ran."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def write_block(page, name, text):
    """Replaces the block's text; False when the page has no single such block."""
    begin, end = "<!-- figures:%s -->" % name, "<!-- end figures:%s -->" % name
    with open(page) as f:
        content = f.read()
    if content.count(begin) != 1 or content.count(end) != 1 or content.index(begin) > content.index(end):
        print("the page has no single block %s ... %s" % (begin, end))
        return False
    head, rest = content.split(begin)
    _, tail = rest.split(end)
    with open(page, "w") as f:
        f.write(head + begin + "\n" + text + end + tail)
    return True
