#!/usr/bin/env python3
"""scripts/release, from the macOS builds under BUILD_ROOT.

    release_test.py SOURCE_DIR BUILD_ROOT VERSION RELEASE_DATE PROGRAM

Makes the release twice, under two umasks, and holds the two to the same
bytes; checks its checksums, the program tarball's members and headers, and
the formula, run through tests/support/formula_harness.rb with PROGRAM (a
build of the same version for this machine) answering its test. Then breaks
each check of the universal program on a copy whose bytes are patched, and
expects `scripts/release --check` to refuse it with a line that says why.
Exits 77 where scripts/macos-build has made no builds under BUILD_ROOT, and
1 with a line for each fault.
"""

import gzip
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile

SOURCE, BUILD_ROOT, VERSION, RELEASE_DATE, PROGRAM = sys.argv[1:6]
RELEASE = os.path.join(SOURCE, "scripts", "release")
HARNESS = os.path.join(SOURCE, "tests", "support", "formula_harness.rb")
PROGRAM_TARBALL = f"orvo-node-installer-{VERSION}-macos.tar.gz"
SOURCE_TARBALL = f"orvo-node-installer-{VERSION}.tar.gz"
FILES = (PROGRAM_TARBALL, SOURCE_TARBALL, "SHA256SUMS", "orvo-node-installer.rb")
BUILDS = {arch: os.path.join(BUILD_ROOT, f"macos-{arch}", "src", "orvo-node-installer")
          for arch in ("x86_64", "arm64")}
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
LC_BUILD_VERSION = 0x32
LC_CODE_SIGNATURE = 0x1D
LC_DYLIB_CODE_SIGN_DRS = 0x2B  # the same size as LC_CODE_SIGNATURE

faults = []


def fault(text):
    faults.append(text)


def run(*arguments, umask=0o022, cwd=None):
    previous = os.umask(umask)
    try:
        done = subprocess.run(arguments, cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=300)
    finally:
        os.umask(previous)
    return done.returncode, done.stdout.decode(errors="replace")


def release(out, *options, umask=0o022):
    status, output = run(RELEASE, *options, BUILD_ROOT, out, umask=umask)
    if status != 0:
        raise SystemExit(f"scripts/release {' '.join(options)} failed ({status}):\n{output}")
    return output


def read(path):
    with open(path, "rb") as file:
        return file.read()


# --- The universal program's bytes, and patches of them -------------------

def slices(data):
    """Each slice's (offset, size) by architecture, from the fat header."""
    magic, count = struct.unpack_from(">II", data, 0)
    assert magic == 0xCAFEBABE, "not a universal program"
    found = {}
    for index in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * index)
        found[CPU_TYPES[cpu]] = (offset, size)
    return found


def load_command(data, arch, wanted):
    """The file offset of a slice's first load command of a kind."""
    start = slices(data)[arch][0]
    count = struct.unpack_from("<I", data, start + 16)[0]
    at = start + 32
    for _ in range(count):
        command, size = struct.unpack_from("<II", data, at)
        if command == wanted:
            return at
        at += size
    raise AssertionError(f"no load command {wanted:#x} in the {arch} slice")


def one_slice(data):
    struct.pack_into(">I", data, 4, 1)


def unsigned_arm64(data):
    struct.pack_into("<I", data, load_command(data, "arm64", LC_CODE_SIGNATURE),
                     LC_DYLIB_CODE_SIGN_DRS)


def arm64_page_changed(data):
    # A byte of the second page, within the code: no header reads it.
    data[slices(data)["arm64"][0] + 0x4000 + 0x100] ^= 0xFF


def x86_64_for_macos_14(data):
    struct.pack_into("<I", data, load_command(data, "x86_64", LC_BUILD_VERSION) + 12, 0x000E0000)


def x86_64_loads_other_curl(data):
    offset, size = slices(data)["x86_64"]
    at = data.index(b"/usr/lib/libcurl.4.dylib", offset, offset + size)
    data[at : at + 24] = b"/usr/lib/libcurl.5.dylib"


PATCHES = [
    ("one slice left", one_slice, 'holds the slices "x86_64", not exactly x86_64 and arm64'),
    ("an unsigned arm64 slice", unsigned_arm64, "(arm64): no code signature"),
    ("an arm64 page changed after signing", arm64_page_changed,
     "(arm64): the code signature's hash of page 1 (bytes from 16384) does not match it"),
    ("the x86_64 slice built for macOS 14.0", x86_64_for_macos_14,
     "(x86_64): not built for macOS 13.0: "),
    ("the x86_64 slice loading another libcurl", x86_64_loads_other_curl,
     "(x86_64): loads /usr/lib/libcurl.5.dylib, which is not the Mac's"),
]


def check_patches(universal, scratch):
    status, output = run(RELEASE, "--check", universal)
    if status != 0:
        fault(f"the universal program as released is refused:\n{output}")
    original = read(universal)
    for name, patch, expected in PATCHES:
        data = bytearray(original)
        patch(data)
        copy = os.path.join(scratch, "patched")
        with open(copy, "wb") as file:
            file.write(data)
        status, output = run(RELEASE, "--check", copy)
        if status != 1 or expected not in output:
            fault(f"{name}: exit status {status}, not 1 with {expected!r}:\n{output}")


# --- The release's files ---------------------------------------------------

def check_checksums(out):
    status, output = run("shasum", "-a", "256", "-c", "SHA256SUMS", cwd=out)
    if status != 0 or output.split("\n")[:2] != [f"{PROGRAM_TARBALL}: OK", f"{SOURCE_TARBALL}: OK"]:
        fault(f"shasum -a 256 -c SHA256SUMS: exit status {status}:\n{output}")


def commit_time():
    return int(subprocess.check_output(["git", "-C", SOURCE, "log", "-1", "--format=%ct", "HEAD"]))


def check_program_tarball(out, scratch):
    path = os.path.join(out, PROGRAM_TARBALL)
    data = read(path)
    # gzip -n: no name (flag 0x08) and no time in the header.
    if data[3] & 0x08 or struct.unpack_from("<I", data, 4)[0] != 0:
        fault(f"{PROGRAM_TARBALL}: gzip's header holds a name or a time")
    tar = gzip.decompress(data)
    for offset in range(0, len(tar), 512):
        header = tar[offset : offset + 512]
        if header[257:263] == b"ustar\0" and header[156:157] in (b"x", b"g"):
            fault(f"{PROGRAM_TARBALL}: a pax header at byte {offset}")
    top = PROGRAM_TARBALL[: -len(".tar.gz")]
    expected = [
        (f"{top}", tarfile.DIRTYPE, 0o755),
        (f"{top}/bin", tarfile.DIRTYPE, 0o755),
        (f"{top}/bin/orvo-node-installer", tarfile.REGTYPE, 0o755),
        (f"{top}/share", tarfile.DIRTYPE, 0o755),
        (f"{top}/share/man", tarfile.DIRTYPE, 0o755),
        (f"{top}/share/man/man1", tarfile.DIRTYPE, 0o755),
        (f"{top}/share/man/man1/orvo-node-installer.1", tarfile.REGTYPE, 0o644),
    ]
    time = commit_time()
    with tarfile.open(path) as archive:
        members = archive.getmembers()
        found = [(m.name, m.type, m.mode) for m in members]
        if found != expected:
            fault(f"{PROGRAM_TARBALL} holds {found}, not {expected}")
        for member in members:
            if (member.uid, member.gid, member.uname, member.gname) != (0, 0, "", ""):
                fault(f"{PROGRAM_TARBALL}: {member.name} has an owner")
            if member.mtime != time:
                fault(f"{PROGRAM_TARBALL}: {member.name} is of {member.mtime}, not the commit's {time}")
        archive.extractall(scratch)
    unpacked = os.path.join(scratch, top)
    page = read(os.path.join(unpacked, "share/man/man1/orvo-node-installer.1")).decode()
    title = f'.TH ORVO-NODE-INSTALLER 1 "{RELEASE_DATE}" "orvo-node-installer {VERSION}"'
    if not page.startswith(title):
        fault(f"the man page does not begin with {title}")
    universal = os.path.join(unpacked, "bin", "orvo-node-installer")
    for arch, build in BUILDS.items():
        thin = os.path.join(scratch, f"thin-{arch}")
        subprocess.check_call(["llvm-lipo-14", "-thin", arch, universal, "-output", thin])
        if read(thin) != read(build):
            fault(f"the {arch} slice is not the {arch} build")
    return unpacked, universal


def check_formula(out, unpacked, scratch, base_url):
    formula = os.path.join(out, "orvo-node-installer.rb")
    status, output = run("ruby", "-c", formula)
    if status != 0:
        fault(f"the formula does not parse:\n{output}")
        return
    prefix = os.path.join(scratch, "prefix")
    status, output = run("ruby", HARNESS, formula, unpacked, prefix, PROGRAM)
    if status != 0:
        fault(f"the formula did not install:\n{output}")
        return
    declared = json.loads(output)
    sha256 = hashlib.sha256(read(os.path.join(out, PROGRAM_TARBALL))).hexdigest()
    wanted = {
        "url": base_url + PROGRAM_TARBALL,
        "version": VERSION,
        "sha256": sha256,
        "depends_on": [f"{{:macos=>:{template_floor()}}}"],
        "installed": ["bin/orvo-node-installer", "share/man/man1/orvo-node-installer.1"],
        "modes": {"bin/orvo-node-installer": "755", "share/man/man1/orvo-node-installer.1": "644"},
        "test": "passed",
    }
    for key, value in wanted.items():
        if declared.get(key) != value:
            fault(f"the formula's {key} is {declared.get(key)!r}, not {value!r}")
    for words in ("brew install --cask docker-desktop", "Updating this formula leaves the node running"):
        if words not in (declared.get("caveats") or ""):
            fault(f"the formula's caveats lack {words!r}")
    text = read(formula).decode()
    if f"orvo-node-installer {VERSION} of\n# {RELEASE_DATE}." not in text:
        fault(f"the formula does not name release {VERSION} of {RELEASE_DATE}")


def template_floor():
    """The oldest macOS of the formula's template, which the packaging test
    holds to the cross build's."""
    template = read(os.path.join(SOURCE, "packaging", "homebrew", "orvo-node-installer.rb.in")).decode()
    return re.search(r"^  depends_on macos: :(\w+)$", template, re.M).group(1)


def check_base_urls(scratch):
    out = os.path.join(scratch, "elsewhere")
    release(out, "--base-url", "https://files.example:8443/orvo")
    url = re.search(r'^  url "([^"]*)"$', read(os.path.join(out, "orvo-node-installer.rb")).decode(), re.M)
    wanted = f"https://files.example:8443/orvo/{PROGRAM_TARBALL}"
    if not url or url.group(1) != wanted:
        fault(f"--base-url: the formula's url is {url and url.group(1)!r}, not {wanted!r}")
    for refused in ("http://files.example/", 'https://files.example/"#{`id`}'):
        status, output = run(RELEASE, "--base-url", refused, BUILD_ROOT, os.path.join(scratch, "refused"))
        if status != 1 or "not an https:// address" not in output:
            fault(f"--base-url {refused}: exit status {status}, not 1 with the reason:\n{output}")


def main():
    if not all(os.path.isfile(build) for build in BUILDS.values()):
        print(f"skipped: no macOS builds under {BUILD_ROOT} (scripts/macos-build makes them)")
        return 77
    with tempfile.TemporaryDirectory() as scratch:
        first, second = os.path.join(scratch, "first"), os.path.join(scratch, "second")
        release(first, umask=0o077)
        release(second, umask=0o022)
        for name in FILES:
            if read(os.path.join(first, name)) != read(os.path.join(second, name)):
                fault(f"{name}: two releases of the same builds differ")
        check_checksums(first)
        unpacked, universal = check_program_tarball(first, os.path.join(scratch, "unpacked"))
        check_formula(first, unpacked, scratch, f"https://{public_host()}/download/")
        check_base_urls(scratch)
        check_patches(universal, scratch)
    for line in faults:
        print(line)
    if faults:
        return 1
    print(f"release {VERSION} made twice alike; {len(PATCHES)} patched programs refused")
    return 0


def public_host():
    cache = read(os.path.join(BUILD_ROOT, "macos-arm64", "CMakeCache.txt")).decode()
    return re.search(r"^ORVO_PUBLIC_HOST:STRING=(.*)$", cache, re.M).group(1)


if __name__ == "__main__":
    sys.exit(main())
