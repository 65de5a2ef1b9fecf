import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('4KhyA2JZAIAonAnXVjbA');
