import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../platform/bridge'
import { APP_LOCAL_DATA_DIR, FakeShell, settle } from '../platform/testing/fakeShell'
import { ImageFileService } from './imageFileService'

let shell: FakeShell
const images = ImageFileService.getInstance()
const PNG = `${APP_LOCAL_DATA_DIR}/images/20240101120000-6f1c2d3e-0000-4000-8000-000000000000.png`

beforeEach(() => {
  shell = new FakeShell().install()
})
afterEach(() => setTransport(null))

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
})
