import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('MASAxZeAwl-KcAg1Aw-fA');
