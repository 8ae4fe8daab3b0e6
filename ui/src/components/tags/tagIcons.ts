// The tag manager's add sign and the arrow of its panel toggle. Our own
// artwork on a 1024 x 1024 grid.

import { circle, makeIcon } from '../icons/makeIcon'

export const AddIcon = makeIcon(
  'AddIcon',
  [circle(512, 512, 448) + ' ' + circle(512, 512, 384, true), 'M472 256 H552 V472 H768 V552 H552 V768 H472 V552 H256 V472 H472 Z'],
  'text',
)

export const LeftArrowIcon = makeIcon(
  'LeftArrowIcon',
  ['M664 128 L736 200 L424 512 L736 824 L664 896 L280 512 Z'],
  'text',
)
