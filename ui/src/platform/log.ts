// Page log records go to the back end's log facility,
// tagged with the location of the page function that logged.

import { appCommands } from './commands'

export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const

/**
 * The location of one stack line as "function@url:line:col", with
 * "<anonymous>" for a frame without a name; undefined when the line has
 * neither the V8 nor the "name@url" form.
 */
export function locationOfStackLine(line: string | undefined): string | undefined {
  if (!line) return undefined
  const text = line.trim()
  const named = /^at (?:async )?(.+?) \((.+:\d+:\d+)\)$/.exec(text)
  if (named) return `${named[1]}@${named[2]}`
  const bare = /^at (?:async )?(.+:\d+:\d+)$/.exec(text)
  if (bare) return `<anonymous>@${bare[1]}`
  const firefox = /^(.*)@(.+:\d+:\d+)$/.exec(text)
  if (firefox) return `${firefox[1] || '<anonymous>'}@${firefox[2]}`
  return undefined
}

// Lines above the caller's frame: "Error", callerLocation, info or error.
const OWN_FRAMES = 3

function callerLocation(): string | undefined {
  const stack = new Error().stack
  if (!stack) return undefined
  return locationOfStackLine(stack.split('\n')[OWN_FRAMES])
}

function send(level: number, message: string, location: string | undefined): void {
  // Logging never waits and never breaks its caller.
  appCommands.log(level, message, location).catch(() => {})
}

export function info(message: string): void {
  send(LogLevel.Info, message, callerLocation())
}

export function warn(message: string): void {
  send(LogLevel.Warn, message, callerLocation())
}

export function error(message: string): void {
  send(LogLevel.Error, message, callerLocation())
}
