// Image files of copied images: thumbnails scaled to the card, the full image as a
// data URL or object URL, and removal on behalf of the history database service.

import { bytesToBase64, errorMessage } from '../platform/bridge'
import { BaseDir, fsCommands } from '../platform/commands'
import * as log from '../platform/log'

/** Base directory number of the application local data directory, which holds "images". */
export const APP_LOCAL_DATA = BaseDir.AppLocalData

const MIME_TYPES: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  bmp: 'image/bmp',
  webp: 'image/webp',
  svg: 'image/svg+xml',
}

export class ImageFileService {
  private static instance: ImageFileService | undefined

  static getInstance(): ImageFileService {
    ImageFileService.instance ??= new ImageFileService()
    return ImageFileService.instance
  }

  getMimeTypeFromPath(path: string): string {
    const extension = path.toLowerCase().split('.').pop() ?? ''
    return Object.prototype.hasOwnProperty.call(MIME_TYPES, extension) ? MIME_TYPES[extension] : 'application/octet-stream'
  }

  convertToBase64(bytes: Uint8Array | number[]): string {
    return bytesToBase64(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes))
  }

  async readImageAsBase64(path: string): Promise<string> {
    try {
      const bytes = await fsCommands.readFile(path)
      return `data:${this.getMimeTypeFromPath(path)};base64,${this.convertToBase64(bytes)}`
    } catch (e) {
      log.error('读取图片文件失败:' + errorMessage(e))
      throw e
    }
  }

  private async readImageBlob(path: string): Promise<Blob> {
    try {
      const bytes = await fsCommands.readFile(path)
      const data = (bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)) as BlobPart
      return new Blob([data], { type: this.getMimeTypeFromPath(path) })
    } catch (e) {
      log.error('读取图片文件失败:' + errorMessage(e))
      throw e
    }
  }

  /** The file's bytes as an object URL, for the full image in a preview. The
   * caller revokes it once the preview is closed. */
  async readImageAsObjectUrl(path: string): Promise<string> {
    return URL.createObjectURL(await this.readImageBlob(path))
  }

  /**
   * An object URL of the image no wider than `width` device pixels, for a
   * card: the file is decoded once, scaled, and its full bytes and picture
   * dropped, so the page holds a card-sized image only. An image already that
   * narrow keeps its own bytes. Where it cannot be scaled the card shows the
   * whole file, as it did before thumbnails were made. The caller revokes it.
   */
  async readImageThumbnail(path: string, width: number): Promise<string> {
    const blob = await this.readImageBlob(path)
    try {
      return (await scaledImage(blob, width)) ?? URL.createObjectURL(blob)
    } catch (e) {
      log.error('生成缩略图失败:' + errorMessage(e))
      return URL.createObjectURL(blob)
    }
  }

  /** Removes the whole images folder; a failure is logged and swallowed so clearing goes on. */
  async removeImageFolder(): Promise<void> {
    try {
      await fsCommands.remove('images', { baseDir: APP_LOCAL_DATA, recursive: true })
    } catch (e) {
      log.error('删除图片存储文件夹失败:' + errorMessage(e))
    }
  }

  /** Removes one image file; a failure is logged and swallowed so the entry is still deleted. */
  async removeImageFile(path: string): Promise<void> {
    log.info('删除文件：' + path)
    try {
      await fsCommands.remove(path)
    } catch (e) {
      log.error('删除文件失败:' + errorMessage(e))
    }
  }
}

/** An object URL of `blob`'s picture scaled to `width` device pixels wide, or
 * null when it is no wider than that. Decoding and scaling run off the page's
 * main thread; the PNG keeps every pixel of the scaled picture. The medium
 * quality is the filter the page itself draws a shrunk image with, so the card
 * looks as it did; the high one lets fine stripes alias at large reductions. */
async function scaledImage(blob: Blob, width: number): Promise<string | null> {
  const picture = await createImageBitmap(blob)
  try {
    if (picture.width <= width) return null
    const height = Math.max(1, Math.round((picture.height * width) / picture.width))
    const scaled = await createImageBitmap(picture, { resizeWidth: width, resizeHeight: height, resizeQuality: 'medium' })
    const canvas = new OffscreenCanvas(width, height)
    const context = canvas.getContext('bitmaprenderer')
    if (!context) {
      scaled.close()
      throw new Error('no bitmap canvas')
    }
    // Hands the scaled picture to the canvas without a copy; the canvas owns it now.
    context.transferFromImageBitmap(scaled)
    return URL.createObjectURL(await canvas.convertToBlob({ type: 'image/png' }))
  } finally {
    picture.close()
  }
}
