// Image files of copied images: thumbnails as data URLs or object URLs, and removal on
// behalf of the history database service.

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

  /** The file's bytes as an object URL, for a thumbnail: no base64 text of the
   * whole file in the page. The caller revokes it once no card shows it. */
  async readImageAsObjectUrl(path: string): Promise<string> {
    try {
      const bytes = await fsCommands.readFile(path)
      const data = (bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)) as BlobPart
      const blob = new Blob([data], {
        type: this.getMimeTypeFromPath(path),
      })
      return URL.createObjectURL(blob)
    } catch (e) {
      log.error('读取图片文件失败:' + errorMessage(e))
      throw e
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
