// The eight icons of the history window. Our own artwork, drawn on a
// 1024 x 1024 grid (the bin on 1225 x 1024).

import { circle, makeIcon } from './makeIcon'

export const SearchIcon = makeIcon(
  'SearchIcon',
  [circle(440, 440, 330) + ' ' + circle(440, 440, 250, true), 'M695 625 L965 895 A50 50 0 0 1 895 965 L625 695 Z'],
  'textHint',
)

const topBar = 'M192 112 H832 A48 48 0 0 1 832 208 H192 A48 48 0 0 1 192 112 Z'

export const TopIcon = makeIcon(
  'TopIcon',
  [topBar, 'M512 288 L800 576 H600 V880 A32 32 0 0 1 568 912 H456 A32 32 0 0 1 424 880 V576 H224 Z'],
  'text',
)

export const UntopIcon = makeIcon(
  'UntopIcon',
  [topBar, 'M512 912 L224 624 H424 V320 A32 32 0 0 1 456 288 H568 A32 32 0 0 1 600 320 V624 H800 Z'],
  'text',
)

export const MoreIcon = makeIcon('MoreIcon', [circle(192, 512, 88), circle(512, 512, 88), circle(832, 512, 88)], 'text')

export const TrashIcon = makeIcon(
  'TrashIcon',
  [
    'M492 64 H732 A40 40 0 0 1 772 104 V160 H1000 A40 40 0 0 1 1000 240 H224 A40 40 0 0 1 224 160 H452 V104 A40 40 0 0 1 492 64 Z',
    'M296 300 H928 L880 904 A64 64 0 0 1 816 960 H408 A64 64 0 0 1 344 904 Z ' +
      'M450 400 H500 V860 H450 Z M587 400 H637 V860 H587 Z M724 400 H774 V860 H724 Z',
  ],
  'text',
  1225,
)

export const DragIcon = makeIcon(
  'DragIcon',
  [384, 640].flatMap((x) => [224, 512, 800].map((y) => circle(x, y, 80))),
  'text',
)

export const ImageFiledIcon = makeIcon(
  'ImageFiledIcon',
  [
    'M160 160 H864 A64 64 0 0 1 928 224 V800 A64 64 0 0 1 864 864 H160 A64 64 0 0 1 96 800 V224 A64 64 0 0 1 160 160 Z ' +
      'M168 232 V792 H856 V232 Z',
    'M200 760 L420 480 L560 640 L660 540 L824 760 Z',
    circle(700, 360, 64),
  ],
  'text',
)

export const HookIcon = makeIcon('HookIcon', ['M128 544 L224 448 L416 640 L800 256 L896 352 L416 832 Z'], 'text')

export const listIcons = {
  SearchIcon,
  TopIcon,
  UntopIcon,
  MoreIcon,
  TrashIcon,
  DragIcon,
  ImageFiledIcon,
  HookIcon,
}
