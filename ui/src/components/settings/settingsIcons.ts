// The settings window's two marks: the edit pencil of a shortcut row and the
// hint sign before each storage hint. Our own artwork on a 1024 x 1024 grid.

import { circle, makeIcon } from '../icons/makeIcon'

export const EditIcon = makeIcon(
  'EditIcon',
  [
    // The pencil's body, slanted, with its tip at the bottom left.
    'M720 120 L904 304 L400 808 L160 864 L216 624 Z M720 232 L296 656 L272 752 L368 728 L792 304 Z',
    'M96 920 H928 A32 32 0 0 1 928 984 H96 A32 32 0 0 1 96 920 Z',
  ],
  'text',
)

export const HintIcon = makeIcon(
  'HintIcon',
  [
    circle(512, 512, 448) +
      ' ' +
      circle(512, 512, 376, true) +
      ' ' +
      circle(512, 304, 56, true) +
      ' M464 424 H560 V760 H464 Z',
  ],
  'text',
)
