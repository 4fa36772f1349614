# SPDX-License-Identifier: Apache-2.0
"""The "KVB" format for Pillow: mode "1" images, info["dpi"], lazy decoding, verify()."""

from PIL import ImageFile

FORMAT: str
max_pixels: int | None

class KvbImageFile(ImageFile.ImageFile):
    n_frames: int
    is_animated: bool
    def verify(self) -> None: ...

class KvbDecoder(ImageFile.PyDecoder): ...

def register() -> None: ...
