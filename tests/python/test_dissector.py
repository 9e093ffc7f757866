"""The Lua dissector that docs/monitor.md gives, as it stands there, loaded into tshark on a
capture with every kind of record: each message dissected, each event a packet it leaves alone."""

import re
import subprocess
from pathlib import Path

import pytest

from recorded import OPENED, RECORDS, tshark, write_capture

DOC = Path(__file__).resolve().parents[2] / "docs" / "monitor.md"
USER0 = 'uat:user_dlts:"User 0 (DLT=147)","device","0","","0",""'


def lua_support() -> bool:
    try:
        version = subprocess.run(["tshark", "-v"], capture_output=True, text=True, timeout=60).stdout
    except OSError:
        return False
    return re.search(r"\bwith Lua\b|\bLua \d", version) is not None


@tshark
def test_the_documented_dissector_takes_every_packet(tmp_path):
    if not lua_support():
        pytest.skip("this tshark has no Lua")
    script = tmp_path / "device.lua"
    script.write_text(re.search(r"```lua\n(.*?)```", DOC.read_text(), re.S).group(1))
    capture = tmp_path / "run.pcapng"
    write_capture(capture, [("/dev/ttyUSB0", OPENED, RECORDS)])
    result = subprocess.run(["tshark", "-X", f"lua_script:{script}", "-o", USER0, "-r", str(capture),
                             "-T", "fields", "-e", "device.kind", "-e", "device.data",
                             "-e", "frame.comment", "-e", "_ws.expert.message"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Lua Error" not in result.stdout + result.stderr, result.stdout
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    assert len(rows) == len(RECORDS)
    for row, record in zip(rows, RECORDS):
        if record.is_message:
            assert row[:2] == [f"0x{record.data[0]:02x}", record.data[1:].hex()], row
        else:
            assert row[:2] == ["", ""] and row[2].startswith(record.event), row
