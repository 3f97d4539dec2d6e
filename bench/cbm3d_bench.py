# SPDX-License-Identifier: MIT
"""cbm3d_bench.py WORK_DIR KEPT_DIR: one table of PSNR per photograph, the
filter's automatic setting (NAME-auto.rgb, as noise_bench keeps it) beside
the bm3d package's CBM3D given the true noise spectrum: the periodogram of
(noisy - clean) in CBM3D's own opponent colours, smoothed, per channel. The
photographs are listed in WORK_DIR/photos as noise_bench reads them (cut to
even sizes)."""

import math
import sys
import time

import bm3d
import numpy as np

# bm3d 4.0.3 calls numpy.trapz, which numpy 2.4 no longer has under that name.
if not hasattr(np, "trapz"):
    np.trapz = np.trapezoid


def read_rgb(path, width, height):
    return np.fromfile(path, dtype=np.uint8).reshape(height, width, 3).astype(np.float64)


def psnr(clean, test):
    mse = np.mean((clean - test) ** 2)
    return 10.0 * math.log10(255.0 * 255.0 / mse)


def smoothed(power, radius=2):
    """The periodogram averaged over a (2 radius + 1)^2 window of
    frequencies, wrapping at the edges: one picture's noise gives a rough
    one."""
    out = np.zeros_like(power)
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            out += np.roll(np.roll(power, dy, axis=0), dx, axis=1)
    return out / (2 * radius + 1) ** 2


def cbm3d(noisy, clean):
    """CBM3D with the true noise spectrum, as bm3d_rgb runs it but with the
    spectrum measured after the colour transform, where the 4:2:0 noise's
    channels are correlated in RGB."""
    z, top, bottom, _, forward = bm3d.rgb_to(noisy / 255.0, "opp")
    height, width = noisy.shape[:2]
    noise = ((noisy - clean) / 255.0).reshape(-1, 3) @ forward.T / (top - bottom)
    noise = noise.reshape(height, width, 3)
    psd = np.stack([smoothed(np.abs(np.fft.fft2(noise[:, :, c])) ** 2) for c in range(3)],
                   axis=2)
    estimate = bm3d.bm3d(z, psd, "np")
    rgb, _, _, _, _ = bm3d.rgb_to(estimate, "opp", True, top, bottom)
    return np.clip(np.rint(rgb * 255.0), 0, 255)


def main():
    work, kept = sys.argv[1], sys.argv[2]
    rows = []
    with open(work + "/photos") as listing:
        for line in listing:
            name, width, height = line.split()
            rows.append((name, int(width) & ~1, int(height) & ~1))
    print("Gaussian noise of 6 in YUV 4:2:0 (noise-bench's kind (c)); PSNR in dB")
    print(f"{'photograph':<18} {'size':<9} {'noisy':>6} {'trel auto':>9} {'CBM3D':>6} "
          f"{'CBM3D s':>7}")
    sums = np.zeros(3)
    for name, width, height in rows:
        clean = read_rgb(f"{kept}/{name}-clean.rgb", width, height)
        noisy = read_rgb(f"{kept}/{name}-noisy.rgb", width, height)
        ours = read_rgb(f"{kept}/{name}-auto.rgb", width, height)
        start = time.monotonic()
        theirs = cbm3d(noisy, clean)
        seconds = time.monotonic() - start
        figures = np.array([psnr(clean, noisy), psnr(clean, ours), psnr(clean, theirs)])
        sums += figures
        print(f"{name:<18} {f'{width}x{height}':<9} {figures[0]:6.2f} {figures[1]:9.2f} "
              f"{figures[2]:6.2f} {seconds:7.1f}", flush=True)
    means = sums / len(rows)
    print(f"{'mean':<18} {'':<9} {means[0]:6.2f} {means[1]:9.2f} {means[2]:6.2f}")


if __name__ == "__main__":
    main()
