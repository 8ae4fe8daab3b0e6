import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../platform/bridge'
import { APP_LOCAL_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { fakeGraphics } from '../platform/testing/fakeGraphics'
import { ImageFileService } from './imageFileService'

let shell: FakeShell
const images = ImageFileService.getInstance()
const PNG = `${APP_LOCAL_DATA_DIR}/images/20240101120000-6f1c2d3e-0000-4000-8000-000000000000.png`

beforeEach(() => {
  shell = new FakeShell().install()
})
afterEach(() => {
  setTransport(null)
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('ImageFileService', () => {
  it('is one object per page', () => {
    expect(ImageFileService.getInstance()).toBe(images)
  })

  it.each([
    ['/a/b/shot.png', 'image/png'],
    ['/a/b/PHOTO.JPG', 'image/jpeg'],
    ['x.jpeg', 'image/jpeg'],
    ['x.gif', 'image/gif'],
    ['x.bmp', 'image/bmp'],
    ['x.webp', 'image/webp'],
    ['x.SVG', 'image/svg+xml'],
    ['/a/archive.tar.gz', 'application/octet-stream'],
    ['/a/noextension', 'application/octet-stream'],
    ['/a.png/file', 'application/octet-stream'],
    ['/a/trailing.', 'application/octet-stream'],
    ['/a/x.constructor', 'application/octet-stream'],
  ])('gives %s the type %s', (path, type) => {
    expect(images.getMimeTypeFromPath(path)).toBe(type)
  })

  it('reads a file into a data URL, standard base64, either byte form', async () => {
    shell.files.set(PNG, new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0xfb, 0xff]))
    expect(await images.readImageAsBase64(PNG)).toBe('data:image/png;base64,iVBOR/v/')
    expect(images.convertToBase64([0xfb, 0xff])).toBe('+/8=')
    shell.files.set('/e/empty.png', new Uint8Array())
    expect(await images.readImageAsBase64('/e/empty.png')).toBe('data:image/png;base64,')
  })

  it('logs and passes on a failed read', async () => {
    await expect(images.readImageAsBase64('/gone.png')).rejects.toMatch(/No such file/)
    await settle()
    expect(shell.logMessages(5)[0]).toMatch(/^读取图片文件失败:failed to open file at path: \/gone\.png/)
  })

  it('removes a file, and only logs when it is gone', async () => {
    shell.files.set(PNG, new Uint8Array([1]))
    await images.removeImageFile(PNG)
    expect(shell.files.has(PNG)).toBe(false)
    await images.removeImageFile(PNG)
    await settle()
    expect(shell.logMessages()).toEqual(['删除文件：' + PNG, '删除文件：' + PNG, expect.stringMatching(/^删除文件失败:/)])
  })

  it('removes the whole images folder, and only logs when it is missing', async () => {
    shell.files.set(PNG, new Uint8Array([1]))
    shell.files.set(`${APP_LOCAL_DATA_DIR}/logs/logs.log`, new Uint8Array([1]))
    await images.removeImageFolder()
    expect([...shell.files.keys()]).toEqual([`${APP_LOCAL_DATA_DIR}/logs/logs.log`])
    await images.removeImageFolder()
    await settle()
    expect(shell.logMessages(5)).toEqual([expect.stringMatching(/^删除图片存储文件夹失败:failed to remove path/)])
  })

  describe('a thumbnail', () => {
    const FILE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3])

    async function thumbnailOf(width: number) {
      const made = vi.spyOn(URL, 'createObjectURL')
      const url = await images.readImageThumbnail(PNG, width)
      expect(made.mock.results.map((r) => r.value)).toEqual([url])
      const blob = made.mock.calls[0][0] as Blob
      return { type: blob.type, bytes: new Uint8Array(await blob.arrayBuffer()) }
    }
    const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes)

    it.each([
      ['full HD to a 330 pixel card', 1920, 1080, 330, '330x186 of 330x186'],
      ['a tall picture', 1000, 3001, 500, '500x1501 of 500x1501'],
      ['a picture one row high', 4000, 1, 330, '330x1 of 330x1'],
    ])('scales %s from one decode, keeping none of the full picture', async (_, width, height, card, drawn) => {
      shell.files.set(PNG, FILE)
      const graphics = fakeGraphics(width, height)
      const thumbnail = await thumbnailOf(card)
      expect(thumbnail.type).toBe('image/png')
      expect(text(thumbnail.bytes)).toBe(drawn)
      expect(graphics.decoded).toHaveLength(1)
      expect(new Uint8Array(await graphics.decoded[0].arrayBuffer())).toEqual(FILE)
      expect(graphics.scaling).toEqual([expect.objectContaining({ resizeQuality: 'medium' })])
      // The full-size picture is given back at once; the scaled one went to the canvas.
      expect(graphics.pictures[0].closed).toBe(true)
    })

    it.each([
      ['narrower than the card', 48, 32, 330],
      ['exactly the card wide', 330, 900, 330],
    ])('keeps the file itself for a picture %s', async (_, width, height, card) => {
      shell.files.set(PNG, FILE)
      const graphics = fakeGraphics(width, height)
      const thumbnail = await thumbnailOf(card)
      expect(thumbnail).toEqual({ type: 'image/png', bytes: FILE })
      expect(graphics.scaling).toEqual([])
      expect(graphics.pictures[0].closed).toBe(true)
    })

    it.each([
      ['a picture it cannot decode', () => fakeGraphics(0, 0, new Error('The source image could not be decoded.')), /^生成缩略图失败:.*could not be decoded/],
      ['a page without the decoder', () => vi.stubGlobal('createImageBitmap', undefined), /^生成缩略图失败:/],
    ])('shows the whole file as before, with a logged error, for %s', async (_, setUp, logged) => {
      shell.files.set(PNG, FILE)
      setUp()
      expect(await thumbnailOf(330)).toEqual({ type: 'image/png', bytes: FILE })
      await settle()
      expect(shell.logMessages(5)).toEqual([expect.stringMatching(logged)])
    })

    it('passes on a failed read, logged, without decoding', async () => {
      const graphics = fakeGraphics(10, 10)
      await expect(images.readImageThumbnail('/gone.png', 330)).rejects.toMatch(/No such file/)
      await settle()
      expect(shell.logMessages(5)).toEqual([expect.stringMatching(/^读取图片文件失败:/)])
      expect(graphics.decoded).toEqual([])
    })
  })
})
