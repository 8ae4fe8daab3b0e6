// The page's picture decoder and canvas for tests: createImageBitmap and
// OffscreenCanvas stand-ins that record what they are asked to do.

import { vi } from 'vitest'

export class FakePicture {
  closed = false
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
  close(): void {
    this.closed = true
  }
}

/**
 * Installs a decoder that reads every file as a `width` x `height` picture (or
 * fails with `decodeError`) and a canvas whose PNG names the picture drawn on
 * it, e.g. "330x186 of 330x186". Undone by vi.unstubAllGlobals().
 */
export function fakeGraphics(width: number, height: number, decodeError?: Error) {
  const decoded: Blob[] = []
  const pictures: FakePicture[] = []
  const scaling: ImageBitmapOptions[] = []
  vi.stubGlobal('createImageBitmap', async (source: Blob | FakePicture, options?: ImageBitmapOptions) => {
    if (source instanceof Blob) {
      decoded.push(source)
      if (decodeError) throw decodeError
      pictures.push(new FakePicture(width, height))
    } else {
      scaling.push(options!)
      pictures.push(new FakePicture(options!.resizeWidth!, options!.resizeHeight!))
    }
    return pictures[pictures.length - 1]
  })
  vi.stubGlobal(
    'OffscreenCanvas',
    class {
      drawn: FakePicture | undefined
      constructor(
        readonly width: number,
        readonly height: number,
      ) {}
      getContext(kind: string) {
        return kind === 'bitmaprenderer' ? { transferFromImageBitmap: (p: FakePicture) => (this.drawn = p) } : null
      }
      async convertToBlob(options: { type: string }) {
        return new Blob([`${this.drawn!.width}x${this.drawn!.height} of ${this.width}x${this.height}`], options)
      }
    },
  )
  return { decoded, pictures, scaling }
}
