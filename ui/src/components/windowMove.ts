// While the desktop moves a window by its title bar, the window manager holds
// the keyboard, and the window reports a focus loss that is none. The history
// window hides itself on focus loss, so it must let that one pass.

let moving = false

function moveEnded(): void {
  moving = false
  window.removeEventListener('focus', moveEnded)
  document.removeEventListener('mouseup', moveEnded, true)
}

/** The title bar was pressed where it moves the window. */
export function windowMoveStarted(): void {
  moving = true
  // The focus comes back when the window manager lets go; a press that moved
  // nothing ends with a release in the page.
  window.addEventListener('focus', moveEnded)
  document.addEventListener('mouseup', moveEnded, true)
}

export function isWindowMoving(): boolean {
  return moving
}
