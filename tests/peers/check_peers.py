"""Files written by the module or by libpcx, read back by independent decoders.

Runs the peer writer given (tests/peers/peer_writer.cpp saves PCX and DCX files at every
layout through the loaded module, tests/libpcx/peer_writer.cpp re-encodes paletted pages
exactly through libpcx; each records the pixels it meant to store), then decodes every file
with Pillow (its PCX and DCX readers), with ImageMagick and, with --netpbm, with netpbm's
pcxtoppm (PCX files only), and compares pixel for pixel. A decoder that is not
installed is skipped with a message; with neither, the test reports itself skipped (77).

Two faults of the peers are allowed for, each only where it shows:
- Pillow's DCX reader decodes a palette page as if the page started the file (it seeks to
  offset 128 and takes the 256-colour trailer from the end of the file) and keeps the first
  page's 16 colours for later pages. Such a page is checked again by cutting it out at the
  offsets Pillow's DCX reader found and decoding it with Pillow's PCX reader.
- Some ImageMagick releases show a set bit of a 1-bit PCX as black. Its polarity is measured
  on a reference 1-bit file of the corpus with a known picture, and 1-bit files are compared
  with the picture as ImageMagick shows that reference.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
CONVERT = "/usr/bin/convert"
PCXTOPPM = "/usr/bin/pcxtoppm"


def load_cases(folder):
    cases = []
    with open(os.path.join(folder, "cases.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            pages = []
            for page_field in fields[1:]:
                size, expected = page_field.split(":")
                width, height = (int(v) for v in size.split("x"))
                with open(os.path.join(folder, expected), "rb") as e:
                    pages.append((width, height, e.read()))
            cases.append((fields[0], pages))
    return cases


def first_difference(got, want, width):
    for i in range(min(len(got), len(want)) // 3):
        if got[3 * i:3 * i + 3] != want[3 * i:3 * i + 3]:
            return "pixel (%d, %d): got %s, want %s" % (
                i % width, i // width, tuple(got[3 * i:3 * i + 3]), tuple(want[3 * i:3 * i + 3]))
    return "lengths %d and %d" % (len(got), len(want))


def pillow_decode(data):
    import io
    from PIL import Image
    with Image.open(io.BytesIO(data)) as image:
        if image.format != "PCX":
            raise AssertionError("Pillow sees %s, not PCX" % image.format)
        return image.size, image.convert("RGB").tobytes()


def pillow_pages(path, want_pages, notes):
    from PIL import Image
    with open(path, "rb") as f:
        data = f.read()
    if not path.endswith(".dcx"):
        return [pillow_decode(data)]
    pages = []
    with Image.open(path) as image:
        if image.format != "DCX":
            raise AssertionError("Pillow sees %s, not DCX" % image.format)
        offsets = list(image._offset) + [len(data)]
        for index in range(image.n_frames):
            try:
                image.seek(index)
                page = (image.size, image.convert("RGB").tobytes())
            except OSError as error:
                page = (None, str(error).encode())
            width, height, want = want_pages[index] if index < len(want_pages) else (0, 0, b"")
            if page != ((width, height), want) and image.mode == "P":
                notes.add("Pillow's DCX reader misreads palette pages; such pages were checked "
                          "by its PCX reader, cut at the offsets its DCX reader found")
                page = pillow_decode(data[offsets[index]:offsets[index + 1]])
            pages.append(page)
    return pages


def magick_inverts_bilevel(corpus):
    """True when ImageMagick shows the reference 1-bit PCX as the negative of its picture."""
    pcx = os.path.join(corpus, "kimageformats", "mono.pcx")
    png = os.path.join(corpus, "kimageformats", "mono.png")
    if not (os.path.exists(pcx) and os.path.exists(png)):
        return None

    def grey(path, *extra):
        return subprocess.run([CONVERT, path, *extra, "-depth", "8", "gray:-"],
                              capture_output=True, check=True).stdout
    reference = grey(png)
    if grey(pcx) == reference:
        return False
    if grey(pcx, "-negate") == reference:
        return True
    return None


def negative(pages):
    return [(w, h, bytes(255 - b for b in want)) for (w, h, want) in pages]


def magick_pages(path, count):
    pages = []
    for index in range(count):
        result = subprocess.run(
            [CONVERT, "%s[%d]" % (path, index), "-depth", "8", "-format", "%w %h\n",
             "-write", "info:-", "rgb:-"],
            capture_output=True, check=True)
        head, _, pixels = result.stdout.partition(b"\n")
        width, height = (int(v) for v in head.split())
        pages.append(((width, height), pixels))
    return pages


def netpbm_pages(path):
    ppm = subprocess.run([PCXTOPPM, path], capture_output=True, check=True).stdout
    fields = []
    at = 0
    while len(fields) < 4:  # magic, width, height, maxval, each after white space
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError("pcxtoppm gave %r" % fields)
    return [((int(fields[1]), int(fields[2])), ppm[at + 1:])]


def compare(decoder, name, got_pages, want_pages):
    problems = []
    if len(got_pages) != len(want_pages):
        return ["%s %s: %d pages, want %d" % (decoder, name, len(got_pages), len(want_pages))]
    for i, ((size, got), (width, height, want)) in enumerate(zip(got_pages, want_pages)):
        if size != (width, height):
            problems.append("%s %s page %d: size %s, want %s" %
                            (decoder, name, i, size, (width, height)))
        elif got != want:
            problems.append("%s %s page %d: %s" %
                            (decoder, name, i, first_difference(got, want, width)))
    return problems


def main():
    args = sys.argv[1:]
    with_netpbm = "--netpbm" in args
    args = [a for a in args if a != "--netpbm"]
    writer = args[0]
    corpus = args[1] if len(args) > 1 else ""
    decoders = []
    try:
        import PIL  # noqa: F401
        decoders.append("pillow")
    except ImportError:
        print("SKIP Pillow: python3-pil is not installed for /usr/bin/python3")
    if os.access(CONVERT, os.X_OK):
        decoders.append("imagemagick")
    else:
        print("SKIP ImageMagick: %s is not installed" % CONVERT)
    if with_netpbm:
        if os.access(PCXTOPPM, os.X_OK):
            decoders.append("netpbm")
        else:
            print("SKIP netpbm: %s is not installed" % PCXTOPPM)
    if not decoders:
        print("no peer decoder installed")
        return SKIP

    folder = tempfile.mkdtemp(prefix="pcx-peers-")
    try:
        subprocess.run([writer, folder], check=True)
        cases = load_cases(folder)
        problems = []
        notes = set()
        checked = 0
        inverts = magick_inverts_bilevel(corpus) if "imagemagick" in decoders else None
        if inverts:
            notes.add("this ImageMagick shows a set bit of a 1-bit PCX as black (as it shows "
                      "the corpus reference kimageformats/mono.pcx); 1-bit files were compared "
                      "with the negative picture")
        for name, pages in cases:
            path = os.path.join(folder, name)
            for decoder in decoders:
                if decoder == "netpbm" and name.endswith(".dcx"):
                    continue  # netpbm reads no DCX
                want = pages
                if decoder == "imagemagick" and name.startswith("b1_"):
                    if inverts is None:
                        notes.add("SKIP ImageMagick on 1-bit files: its polarity could not be "
                                  "measured on the corpus reference")
                        continue
                    if inverts:
                        want = negative(pages)
                try:
                    if decoder == "pillow":
                        got = pillow_pages(path, pages, notes)
                    elif decoder == "netpbm":
                        got = netpbm_pages(path)
                    else:
                        got = magick_pages(path, len(pages))
                except Exception as error:  # a decoder that rejects the file is a failure
                    problems.append("%s %s: %s" % (decoder, name, error))
                    continue
                problems += compare(decoder, name, got, want)
                checked += 1
        for note in sorted(notes):
            print("NOTE", note)
        for problem in problems:
            print("FAIL", problem)
        print("%d files, %d decodes by %s, %d problems" %
              (len(cases), checked, " and ".join(decoders), len(problems)))
        return 1 if problems or not cases else 0
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
