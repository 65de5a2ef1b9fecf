import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('grAAAyBLBNBmFA4NkVAs3BimAAA');
