# The checks of a Mach-O program for the Mac, made by scripts/macos-build of
# each build and by scripts/release of each slice of the universal program:
# a 64-bit executable of its architecture, for macOS 13.0, that loads the
# Mac's libcurl and libSystem (and libc++) and nothing else, and on arm64,
# where macOS runs no unsigned program, signed with a code signature whose
# page hashes match the pages. Sourced; needs python3 and llvm-objdump, which
# it finds (Debian's llvm-14, as scripts/setup installs it).
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump || true)
if [ -z "$objdump" ]; then
  echo "no llvm-objdump (Debian's llvm-14): run scripts/setup"
  exit 1
fi

# check_program PROGRAM ARCH (x86_64 or arm64) [NAME]: exits 1 with a line
# that starts with NAME (PROGRAM by default) and says what is wrong.
check_program() {
  program=$1
  name=${3:-$1}
  header=$("$objdump" --macho --private-header "$program" | grep '^MH_MAGIC' || true)
  case "$2" in
    x86_64) cpu=X86_64 ;;
    arm64) cpu=ARM64 ;;
  esac
  set -- $header
  [ "${1:-}" = MH_MAGIC_64 ] && [ "${2:-}" = "$cpu" ] && [ "${5:-}" = EXECUTE ] ||
    check_failed "not a 64-bit Mach-O executable for $cpu: ${header:-no Mach-O header}"

  commands=$("$objdump" --macho --private-headers "$program")
  build=$(printf '%s\n' "$commands" | grep -A4 'cmd LC_BUILD_VERSION' | tr -s ' \n' '  ')
  case "$build" in
    *"platform macos "*"minos 13.0 "*) ;;
    *) check_failed "not built for macOS 13.0: $build" ;;
  esac
  if [ "$cpu" = ARM64 ]; then
    printf '%s\n' "$commands" | grep -q 'cmd LC_CODE_SIGNATURE' ||
      check_failed "no code signature: macOS would not run it"
    why=$(check_signature "$program") || check_failed "$why"
  fi

  libraries=$("$objdump" --macho --dylibs-used "$program" |
    sed -n 's/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p')
  for library in $libraries; do
    case "$library" in
      /usr/lib/libcurl.4.dylib | /usr/lib/libSystem.B.dylib | /usr/lib/libc++.1.dylib) ;;
      *) check_failed "loads $library, which is not the Mac's libcurl, libSystem or libc++" ;;
    esac
  done
  for library in /usr/lib/libcurl.4.dylib /usr/lib/libSystem.B.dylib; do
    printf '%s\n' "$libraries" | grep -qx "$library" || check_failed "does not load $library"
  done
  echo "$name: Mach-O $cpu executable for macOS 13.0; loads" $libraries
}

check_failed() {
  echo "$name: $1"
  exit 1
}

# check_signature PROGRAM: the code signature of a thin Mach-O program is
# whole, read the way the Mac's kernel reads it before it runs a page: its
# CodeDirectory covers every byte before the signature, page by page, and
# each page's hash is the one it records. Silent when it is; otherwise says
# why on one line and fails.
check_signature() {
  python3 - "$1" <<'EOF'
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
SUPERBLOB = 0xFADE0CC0
CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def fail(why):
    print(why)
    sys.exit(1)


with open(sys.argv[1], "rb") as program:
    data = program.read()
ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
at, signature = 32, None
for _ in range(ncmds):
    cmd, cmdsize = struct.unpack_from("<II", data, at)
    if cmd == LC_CODE_SIGNATURE:
        signature = struct.unpack_from("<II", data, at + 8)
    at += cmdsize
if signature is None:
    fail("no code signature: macOS would not run it")
dataoff, datasize = signature
if dataoff + datasize > len(data):
    fail("the code signature runs past the end of the program")
blob = data[dataoff : dataoff + datasize]
magic, _, count = struct.unpack_from(">III", blob, 0)
if magic != SUPERBLOB:
    fail("the code signature is not a signature (no SuperBlob)")
directory = None
for index in range(count):
    kind, offset = struct.unpack_from(">II", blob, 12 + 8 * index)
    if kind == 0 and struct.unpack_from(">I", blob, offset)[0] == CODEDIRECTORY:
        directory = offset
if directory is None:
    fail("the code signature holds no CodeDirectory")
(_, _, _, flags, hash_offset, _, _, slots, code_limit, hash_size, hash_type, _, page_shift) = (
    struct.unpack_from(">IIIIIIIIIBBBB", blob, directory)
)
if not flags & CS_ADHOC:
    fail(f"the code signature is not ad hoc (flags {flags:#x})")
if code_limit != dataoff:
    fail(f"the code signature covers {code_limit} bytes, not the {dataoff} before it")
if hash_type not in HASHES or HASHES[hash_type]().digest_size != hash_size:
    fail(f"the code signature's hashes are of an unknown kind ({hash_type})")
page = 1 << page_shift
if slots != (code_limit + page - 1) // page:
    fail(f"the code signature has {slots} page hashes for {code_limit} bytes")
for number in range(slots):
    start = directory + hash_offset + number * hash_size
    recorded = blob[start : start + hash_size]
    if HASHES[hash_type](data[number * page : min((number + 1) * page, code_limit)]).digest() != recorded:
        fail(f"the code signature's hash of page {number} (bytes from {number * page}) "
             "does not match it: macOS would kill the program there")
EOF
}
