# Reads PNG files with Pillow and prints, per file: width, height and the RGB bytes in hex.
import sys

from PIL import Image

for path in sys.argv[1:]:
    with Image.open(path) as image:
        rgb = image.convert("RGB")
        print(rgb.width, rgb.height, rgb.tobytes().hex())
