#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers

DOCUMENTATION = r"""
module: torvane_batch
short_description: Upgrade the HalvoFax modems of a host with torvane-batch
description:
  - Runs C(torvane-batch --json -) on the given ports of the host and reads
    its JSON report.
  - Changed when any port was upgraded or reflashed; failed, with each
    port's result and reason, when any port did not end with the firmware.
  - In check mode it runs C(--dry-run): nothing is flashed, and changed says
    whether a real run would flash a port.
options:
  ports:
    description: Serial devices, C(rfc2217://HOST:PORT), C(sim:N) or C(direct:ADDRESS), as torvane-batch takes them.
    type: list
    elements: str
    required: true
  firmware:
    description: The Torvane program file with the firmware blocks (torvane-pack's output).
    type: str
  jobs:
    description: At most this many ports at once.
    type: int
  force:
    description: Flash modems that already run the block's version too.
    type: bool
    default: false
  words:
    description: Download words of torvane, such as C(slow), C(fast), C(overwrite), C(r34), C(vfc).
    type: list
    elements: str
    default: []
  log_dir:
    description: A folder on the host for one debug log per port.
    type: str
  executable:
    description: The torvane-batch to run.
    type: str
    default: torvane-batch
"""

import json

from ansible.module_utils.basic import AnsibleModule

# How a port's result counts for the host: the one place that knows
# torvane-batch's result words. Words are compared with blanks as hyphens,
# so "would upgrade" and "would-upgrade" are the same word; any word not
# named here counts as a failure (failed, no-modem, no-firmware, busy...).
FLASHED = {"upgraded", "reflashed"}
WOULD_FLASH = {"would-upgrade", "would-reflash"}
UNCHANGED = {"current"}


def result_word(port):
    word = str(port.get("result", "")).strip().lower().replace(" ", "-")
    # The older spelling "no firmware for this model".
    return "no-firmware" if word.startswith("no-firmware") else word


def summary(port):
    text = "%s: %s" % (port.get("port", "?"), port.get("result", "no result"))
    if port.get("reason"):
        text += ": %s" % port["reason"]
    return text


def main():
    module = AnsibleModule(
        argument_spec=dict(
            ports=dict(type="list", elements="str", required=True),
            firmware=dict(type="str"),
            jobs=dict(type="int"),
            force=dict(type="bool", default=False),
            words=dict(type="list", elements="str", default=[]),
            log_dir=dict(type="str"),
            executable=dict(type="str", default="torvane-batch"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    if not p["ports"]:
        module.fail_json(msg="no ports given")
    argv = [p["executable"], "--json", "-"]
    if p["firmware"]:
        argv += ["--firmware", p["firmware"]]
    if p["jobs"]:
        argv += ["--jobs", str(p["jobs"])]
    if p["force"]:
        argv.append("--force")
    if p["log_dir"]:
        argv += ["--log-dir", p["log_dir"]]
    if module.check_mode:
        argv.append("--dry-run")
    argv += p["words"] + p["ports"]

    rc, out, err = module.run_command(argv)
    try:
        report = json.loads(out)
        ports = report["ports"]
    except (ValueError, KeyError, TypeError):
        module.fail_json(msg="torvane-batch gave no report (exit status %d): %s" % (rc, err.strip()),
                         rc=rc, cmd=argv, stderr=err)

    flash = WOULD_FLASH if module.check_mode else FLASHED
    changed = [summary(q) for q in ports if result_word(q) in flash]
    failed = [summary(q) for q in ports if result_word(q) not in flash | UNCHANGED]
    facts = dict(changed=bool(changed), ports=ports, flashed=changed, rc=rc, cmd=argv, stderr=err)
    if failed:
        module.fail_json(msg="%d of %d ports failed: %s" % (len(failed), len(ports), "; ".join(failed)),
                         failed_ports=failed, **facts)
    if rc != 0:
        module.fail_json(msg="torvane-batch ended with status %d: %s" % (rc, err.strip()), **facts)
    module.exit_json(**facts)


if __name__ == "__main__":
    main()
