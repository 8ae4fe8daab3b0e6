// The title bar's four window buttons: fix (a hollow pin), unfix (the pin
// pressed in), close and hide. Our own artwork on a 1024 x 1024 grid.

import { makeIcon } from './makeIcon'

const pinOutline =
  'M352 96 H672 A32 32 0 0 1 672 160 H640 V448 L768 576 V640 H544 V928 L512 960 L480 928 V640 H256 V576 L384 448 V160 H352 A32 32 0 0 1 352 96 Z'

export const FixedIcon = makeIcon('FixedIcon', [pinOutline + ' M448 160 V472 L352 568 V576 H672 V568 L576 472 V160 Z'], 'text')

export const UnFixedIcon = makeIcon('UnFixedIcon', [pinOutline], 'text')

export const CloseIcon = makeIcon(
  'CloseIcon',
  ['M240 168 L512 440 L784 168 L856 240 L584 512 L856 784 L784 856 L512 584 L240 856 L168 784 L440 512 L168 240 Z'],
  'text',
)

export const HideIcon = makeIcon('HideIcon', ['M160 472 H864 A40 40 0 0 1 864 552 H160 A40 40 0 0 1 160 472 Z'], 'text')
