# The peer: Pillow on the same frame, one thread: the BGRA frame loaded (alpha dropped: JPEG has
# none), a box-filter resize to the same size, JPEG at quality 80 with 4:2:0 chroma into memory.
# One run for every line read on standard input, each answered with "seconds: <s>", the process's
# CPU time for it (the bench alternates these runs with ours). At the end of the input: the PSNR between our decoded JPEG and
# Pillow's; the scaled image before encoding goes to a file as RGB.
import io
import math
import sys
import time

from PIL import Image, ImageChops, ImageStat

frame_path, ours_path, peer_path, scaled_path, width, height, target_width, target_height = sys.argv[1:9]
size = (int(width), int(height))
target = (int(target_width), int(target_height))
with open(frame_path, 'rb') as f:
    data = f.read()

jpeg = b''
scaled = None
for _ in sys.stdin:
    scaled = None  # the previous run's image goes before this run, as it would in a loop
    started = time.process_time()
    image = Image.frombuffer('RGB', size, data, 'raw', 'BGRX', 0, 1)
    scaled = image.resize(target, Image.Resampling.BOX)
    out = io.BytesIO()
    scaled.save(out, 'JPEG', quality=80, subsampling=2)
    jpeg = out.getvalue()
    print(f'seconds: {time.process_time() - started:.4f}', flush=True)
if scaled is None:
    sys.exit('no run was asked for')

with open(peer_path, 'wb') as f:
    f.write(jpeg)
with open(scaled_path, 'wb') as f:
    f.write(scaled.tobytes())

ours = Image.open(ours_path).convert('RGB')
peer = Image.open(io.BytesIO(jpeg)).convert('RGB')
if ours.size != peer.size:
    sys.exit(f'sizes differ: ours {ours.size}, peer {peer.size}')
squares = ImageStat.Stat(ImageChops.difference(ours, peer)).sum2
mse = sum(squares) / (ours.size[0] * ours.size[1] * 3)
print(f'jpeg_bytes: {len(jpeg)}')
print(f'psnr: {math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse):.2f}')
