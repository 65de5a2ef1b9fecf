import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('gsAABJAhkAwVqAxohATA4N4KAAABAi1AABJA');
