"""The picture the viewer tests show, and finding it in a screenshot: a 200 x 150 picture of
four quadrants (solid red, a green ramp, a checkerboard, yellow), looked for where the red
quadrant begins and compared pixel for pixel."""
import os
import subprocess
import sys
import time

from PIL import Image

WIDTH, HEIGHT = 200, 150
RED = (220, 30, 30)  # the top-left quadrant, solid, to find the picture on the screen


def expected_pixel(x, y):
    if x < WIDTH // 2 and y < HEIGHT // 2:
        return RED
    if y < HEIGHT // 2:
        return (30, 100 + x % 100, 40)  # a ramp across the green quadrant
    if x < WIDTH // 2:
        return (40, 60, 230) if (x // 5 + y // 5) % 2 else (250, 250, 250)  # a checkerboard
    return (240, 220, 20)


def find_picture(shot):
    """The crop's match: the share of the picture's pixels shown exactly, at the place where
    the top-left red quadrant begins."""
    w, h = shot.size
    px = shot.load()
    for y in range(h - HEIGHT + 1):
        for x in range(w - WIDTH + 1):
            if px[x, y] == RED and px[x + WIDTH // 2 - 1, y + HEIGHT // 2 - 1] == RED and \
                    (x == 0 or px[x - 1, y] != RED) and (y == 0 or px[x, y - 1] != RED):
                crop = shot.crop((x, y, x + WIDTH, y + HEIGHT)).load()
                same = sum(crop[i, j] == expected_pixel(i, j)
                           for j in range(HEIGHT) for i in range(WIDTH))
                return same / (WIDTH * HEIGHT), (x, y)
    return 0.0, None


def watch(command, shot_path, seconds=30):
    """Starts the viewer `command` in the current display; returns 0 once a screenshot shows
    the picture, 1 when none did in time. Prints the best match and its place."""
    viewer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    best = (0.0, None)
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(1)
            if subprocess.run(["import", "-window", "root", shot_path],
                              stderr=subprocess.DEVNULL).returncode != 0:
                continue
            with Image.open(shot_path) as im:
                found = find_picture(im.convert("RGB"))
            best = max(best, found, key=lambda f: f[0])
            if found[0] >= 0.999:
                break
    finally:
        viewer.terminate()
        try:
            viewer.wait(10)
        except subprocess.TimeoutExpired:
            viewer.kill()
    print("%.4f %s" % (best[0], best[1]))
    return 0 if best[0] >= 0.999 else 1


def show_in_xvfb(script, path, tmp, timeout, env=None):
    """Runs `script --inside PATH SHOT` (which calls watch) in a fresh virtual display, twice at
    most; returns (True, its output) once it saw the picture, else (False, what it printed)."""
    for attempt in range(2):
        shot = os.path.join(tmp, "shot%d.png" % attempt)
        r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 800x600x24",
                            sys.executable, script, "--inside", path, shot],
                           capture_output=True, text=True, timeout=timeout, env=env)
        if r.returncode == 0:
            return True, r.stdout.strip()
    return False, "%s %s" % (r.stdout, r.stderr[-2000:])
